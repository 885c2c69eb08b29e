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

void log_hooks(Harness& h) {
  h.e().hooks.on_disconnected = [log = h.log](Engine& e, std::string_view reason) {
    log->add(fmt::format("on_disconnected {} session={}", reason, e.session.has_value()));
  };
  h.install(std::make_shared<test::RecordingFeature>(h.log));
}

TEST(Shutdown, GoodbyeSessionFeaturesEndpointDiscoveryThenTheSignal) {
  Harness h;
  log_hooks(h);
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
      "feature.session_ended shutdown",
      // Displays taken, streams stopped, displays restored, streams off, sound given back,
      // input hooks ended: in that order, so nothing draws on a display that is being restored.
      fmt::format("feature.shutdown {}", static_cast<int>(ShutdownStep::TakeDisplays)),
      fmt::format("feature.shutdown {}", static_cast<int>(ShutdownStep::StopStreams)),
      fmt::format("feature.shutdown {}", static_cast<int>(ShutdownStep::RestoreDisplays)),
      fmt::format("feature.shutdown {}", static_cast<int>(ShutdownStep::StreamsOff)),
      fmt::format("feature.shutdown {}", static_cast<int>(ShutdownStep::RestoreSound)),
      fmt::format("feature.shutdown {}", static_cast<int>(ShutdownStep::StopCapture)),
      "endpoint.close 0 shutdown",
      "discovery.stop",
      "shutdown_signal",
  };
  EXPECT_EQ(h.log->entries(), expected);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Shutdown, WithoutSessionOrDiscoverySendsNothingAndStillRunsTheRest) {
  Harness h;
  log_hooks(h);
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
  log_hooks(h);
  // The record's own sender is the last one: dropping it (and the harness's) closes the channel.
  h.e().events = EventSender{};
  h.tx = EventSender{};
  h.start_loop();
  h.run();
  EXPECT_EQ(h.log->entries().back(), "endpoint.close 0 shutdown");
}

}  // namespace
}  // namespace cv::engine
