#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/handle.hpp"
#include "engine/loop.hpp"
#include "engine/ops.hpp"
#include "engine/test_support.hpp"
#include "platform-sim/sim_facilities.hpp"

namespace cv::engine {
namespace {

using test::Harness;
using test::RecordingSession;

void log_hooks(EngineHooks& hooks, const std::shared_ptr<platform::sim::CallLog>& log) {
  auto rec = [log](std::string name) { return [log, name](Engine&) { log->add(name); }; };
  hooks.on_disconnected = [log](Engine& e, std::string_view reason) {
    log->add(fmt::format("on_disconnected {} session={}", reason, e.session.has_value()));
  };
  hooks.take_display_sessions = rec("take_display_sessions");
  hooks.stop_focus_source = rec("stop_focus_source");
  hooks.close_focus_viewer = rec("close_focus_viewer");
  hooks.end_display_sessions = rec("end_display_sessions");
  hooks.focus_off = rec("focus_off");
  hooks.stop_laptop_sound = rec("stop_laptop_sound");
}

TEST(Shutdown, RunsItsTwelveStepsInOrder) {
  Harness h;
  log_hooks(h.e().hooks, h.log);
  h.e().platform.input_capture = std::make_shared<platform::sim::SimInputCapture>(h.log);
  h.e().discovery = DiscoveryState{h.discovery, false, std::nullopt};
  h.attach_session(std::make_shared<RecordingSession>(3, h.log));
  auto signal = h.e().shutdown_signal;
  // The agent body waits on the signal; it logs when it wakes.
  asio::co_spawn(
      h.loop_io,
      [signal, log = h.log]() -> asio::awaitable<void> {
        co_await signal->wait();
        log->add("shutdown_signal");
      },
      asio::detached);
  EventSender tx = h.tx;
  h.start_loop();
  h.run();
  tx.send(EngineEvent(ev::Shutdown{}));
  h.run();
  const std::vector<std::string> expected = {
      fmt::format("session.send {}", static_cast<int>(corvane::v1::Control::kGoodbye)),
      "session.close 0 shutdown",
      "on_disconnected shutdown session=false",
      "take_display_sessions",
      "stop_focus_source",
      "close_focus_viewer",
      "end_display_sessions",
      "focus_off",
      "stop_laptop_sound",
      "input_capture.stop",
      "endpoint.close 0 shutdown",
      "discovery.stop",
      "shutdown_signal",
  };
  EXPECT_EQ(h.log->entries(), expected);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Shutdown, WithoutSessionOrDiscoverySendsNothingAndStillRunsTheRest) {
  Harness h;
  log_hooks(h.e().hooks, h.log);
  EventSender tx = h.tx;
  h.start_loop();
  tx.send(EngineEvent(ev::Shutdown{}));
  h.run();
  const auto entries = h.log->entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front(), "on_disconnected shutdown session=false");
  EXPECT_EQ(entries.back(), "endpoint.close 0 shutdown");
  EXPECT_EQ(std::ranges::count(entries, std::string("discovery.stop")), 0);
}

TEST(Shutdown, SignalReachesABodyThatWaitsOnlyAfterwards) {
  Harness h;
  auto signal = h.e().shutdown_signal;
  EventSender tx = h.tx;
  h.start_loop();
  tx.send(EngineEvent(ev::Shutdown{}));
  h.run();
  bool woke = false;
  asio::co_spawn(
      h.loop_io,
      [&]() -> asio::awaitable<void> {
        co_await signal->wait();
        woke = true;
      },
      asio::detached);
  h.run();
  EXPECT_TRUE(woke);
}

TEST(Shutdown, ClosedChannelEndsTheLoopTheSameWay) {
  Harness h;
  log_hooks(h.e().hooks, h.log);
  // The record's own sender is the last one: dropping it (and the harness's) closes the channel.
  h.e().events = EventSender{};
  h.tx = EventSender{};
  h.start_loop();
  h.run();
  EXPECT_EQ(h.log->entries().back(), "endpoint.close 0 shutdown");
}

}  // namespace
}  // namespace cv::engine
