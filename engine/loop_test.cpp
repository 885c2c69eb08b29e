#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fstream>

#include "base/temp_dir_for_test.hpp"
#include "config/paths.hpp"
#include "engine/handle.hpp"
#include "engine/loop.hpp"
#include "engine/ops.hpp"
#include "engine/test_support.hpp"

namespace cv::engine {
namespace {

using namespace std::chrono_literals;
using test::Harness;

EngineHandle handle_of(Harness& h) {
  return EngineHandle{*h.e().bound_addr, h.tx, h.e().ui_push, h.e().shutdown_signal, h.e().restart_requested,
                      h.e().restart_elevated, h.e().device_id};
}

// Runs an engine_request to completion on the loop's context; the result lands in `out`.
void request(Harness& h, const EngineHandle& handle, std::optional<UiReply>& out) {
  asio::co_spawn(
      h.loop_io,
      [&handle, &out]() -> asio::awaitable<void> { auto req = test::ping_request();
        out = co_await engine_request(handle, std::move(req)); },
      asio::detached);
}

// A feature's events and the partner's messages that no module of the engine takes reach the
// features, in the order they were installed, until one takes them.
TEST(EngineLoop, FeaturesGetTheirEventsAndThePartnersMessagesTheModulesLeave) {
  Harness h;
  auto first = h.install(std::make_shared<test::RecordingFeature>(h.log, "first"));
  auto second = h.install(std::make_shared<test::RecordingFeature>(h.log, "second"));
  h.attach_session(std::make_shared<test::RecordingSession>(4));
  corvane::v1::Control layout;
  layout.mutable_layout()->set_revision(1);
  handle_engine_event(h.e(), EngineEvent(ev::Control{layout, 4}));
  second->takes_controls = true;
  first->takes_controls = true;
  handle_engine_event(h.e(), EngineEvent(ev::Control{layout, 4}));
  handle_engine_event(h.e(), EngineEvent(ev::Control{layout, 3}));  // an ended session's: dropped
  handle_engine_event(h.e(), EngineEvent(ev::Feature{std::make_shared<FeatureEvent>()}));
  const auto n = fmt::format("feature.control {}", static_cast<int>(corvane::v1::Control::kLayout));
  EXPECT_EQ(h.log->entries(), (std::vector<std::string>{n, n, n, "feature.event"}));
  EXPECT_EQ(event_kind_name(EngineEvent(ev::Tick{})), "Tick");
  EXPECT_EQ(event_kind_name(EngineEvent(ev::Feature{})), "Feature");
}

TEST(EngineLoop, RequestRoundTripReachesTheHandlerAndComesBack) {
  Harness h;
  int handled = 0;
  h.e().hooks.ui_request = [&](Engine& e, const ui::UiRequest&) -> UiReply {
    ++handled;
    e.dirty = false;
    return nlohmann::json{{"code", "123456"}};
  };
  auto handle = handle_of(h);
  h.start_loop();
  std::optional<UiReply> reply;
  asio::co_spawn(
      h.loop_io,
      [&]() -> asio::awaitable<void> {
        auto req = test::ping_request();
        reply = co_await engine_request(handle, std::move(req));
      },
      asio::detached);
  h.run();
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->has_value()) << reply->error();
  EXPECT_EQ((**reply)["code"], "123456");
  EXPECT_EQ(handled, 1);
  request_shutdown(handle);
  h.run();
}

TEST(EngineLoop, RequestWithoutAServiceIsAnsweredWithAnError) {
  Harness h;
  auto handle = handle_of(h);
  h.start_loop();
  std::optional<UiReply> reply;
  request(h, handle, reply);
  h.run();
  ASSERT_TRUE(reply && !reply->has_value());
  EXPECT_NE(reply->error(), kEngineStopped);
  request_shutdown(handle);
  h.run();
}

TEST(EngineLoop, AfterShutdownEveryRequestGetsEngineStopped) {
  Harness h;
  int handled = 0;
  h.e().hooks.ui_request = [&](Engine&, const ui::UiRequest&) -> UiReply {
    ++handled;
    return nlohmann::json(true);
  };
  auto handle = handle_of(h);
  h.start_loop();
  // One request queued behind the Shutdown is never handled; its requester is told.
  request_shutdown(handle);
  std::optional<UiReply> queued;
  request(h, handle, queued);
  h.run();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->error(), kEngineStopped);
  EXPECT_EQ(handled, 0);

  // Once the loop has ended the post itself fails: answered without waiting for anything.
  std::optional<UiReply> late;
  request(h, handle, late);
  h.run();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->error(), kEngineStopped);
  // A second shutdown and a warning after the end are dropped quietly.
  request_shutdown(handle);
  post_warning(handle, "elevation", "x");
  EXPECT_TRUE(handle.events.is_closed());
}

TEST(EngineLoop, PublishesAtMostEvery50msAndOnlyWhenChanged) {
  Harness h;
  int snapshots = 0;
  h.e().hooks.snapshot = [&](const Engine& e) -> StateSnapshot {
    ++snapshots;
    return build_core_snapshot(e);
  };
  auto handle = handle_of(h);
  h.start_loop();
  h.run();  // the loop's start: nothing handled yet, nothing published

  // dirty starts true, but an event 10 ms after start is too early.
  h.clock.advance(10ms);
  post_warning(handle, "a", "1");
  h.run();
  EXPECT_EQ(snapshots, 0);

  // The first event 50 ms after start publishes.
  h.clock.advance(40ms);
  post_warning(handle, "b", "2");
  h.run();
  EXPECT_EQ(snapshots, 1);

  // A burst within 50 ms after that publish: nothing more, however many.
  for (int i = 0; i < 10; ++i) {
    h.clock.advance(4ms);
    post_warning(handle, fmt::format("c{}", i), "x");
  }
  h.run();
  EXPECT_EQ(snapshots, 1);

  // The next event 50 ms after the publish publishes the waiting change.
  h.clock.advance(10ms);
  post_warning(handle, "c0", "again");  // changes nothing itself
  h.run();
  EXPECT_EQ(snapshots, 2);

  // Nothing changed since: an event long after does not publish.
  h.clock.advance(10s);
  post_warning(handle, "c0", "again");
  h.run();
  EXPECT_EQ(snapshots, 2);

  // Shutdown while a change waits does not publish either.
  post_warning(handle, "d", "new");  // publishes (10 s since the last)
  h.run();
  EXPECT_EQ(snapshots, 3);
  post_warning(handle, "e", "new");  // dirty, too early
  request_shutdown(handle);
  h.run();
  EXPECT_EQ(snapshots, 3);
}

TEST(EngineLoop, SaveFailureTurnsTheRequestsReplyIntoAnError) {
  Harness h;
  // A file where the configuration folder should be: the write cannot succeed.
  cv::test::TempDir tmp;
  const auto dir = tmp.path();
  const auto blocker = dir / "not-a-folder";
  { std::ofstream(blocker) << "x"; }
  h.e().paths = config::AgentPaths{blocker, dir / "data"};
  h.e().hooks.ui_request = [](Engine& e, const ui::UiRequest&) -> UiReply {
    e.config.general.paused = true;
    (void)save_config(e);
    return nlohmann::json{{"ok", true}};
  };
  auto handle = handle_of(h);
  h.start_loop();
  std::optional<UiReply> reply;
  asio::co_spawn(
      h.loop_io,
      [&]() -> asio::awaitable<void> {
        auto req = test::ping_request();
        reply = co_await engine_request(handle, std::move(req));
      },
      asio::detached);
  h.run();
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->has_value());
  EXPECT_TRUE(reply->error().starts_with("Einstellungen konnten nicht gespeichert werden: ")) << reply->error();
  request_shutdown(handle);
  h.run();
}

TEST(SaveConfig, LogonScreenWritesNothingAndSucceeds) {
  Harness h;
  cv::test::TempDir tmp;
  const auto dir = tmp.path();
  h.e().paths = config::AgentPaths{dir / "config", dir / "data"};
  h.e().logon_mode = true;
  EXPECT_TRUE(save_config(h.e()).has_value());
  EXPECT_FALSE(std::filesystem::exists(config::config_file_path(h.e().paths)));
  h.e().logon_mode = false;
  EXPECT_TRUE(save_config(h.e()).has_value());
  EXPECT_TRUE(std::filesystem::exists(config::config_file_path(h.e().paths)));
}

TEST(UiPush, LaggingSubscriberIsToldAndHandedTheNewestState) {
  UiPush push;
  auto sub = push.subscribe();
  std::vector<StateSnapshot> states;
  for (int i = 0; i < 70; ++i) {
    // Distinct non-null snapshots; their content does not matter here.
    auto st = std::make_shared<ui::AppState>();
    st->device.name = fmt::format("state {}", i);
    StateSnapshot s = st;
    states.push_back(s);
    push.publish_state(s);
  }
  auto first = sub.try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<UiLagged>(*first));
  const auto& lag = std::get<UiLagged>(*first);
  EXPECT_EQ(lag.missed, 6u);
  EXPECT_EQ(lag.latest, states.back());
  // Then it goes on with the oldest message still held.
  auto next = sub.try_recv();
  ASSERT_TRUE(next && std::holds_alternative<UiPushMessage>(*next));
  EXPECT_EQ(std::get<StateSnapshot>(std::get<UiPushMessage>(*next)), states[6]);
}

TEST(TickGate, AStalledLoopFindsOneTickNotABurst) {
  auto [tx, rx] = EventChannel::create();
  std::atomic<bool> pending{false};
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(post_tick(tx, pending));
  int ticks = 0;
  while (auto ev = rx.try_recv()) ticks += std::holds_alternative<ev::Tick>(*ev);
  EXPECT_EQ(ticks, 1);
  // Once the tick was handled (the handler clears the flag) the next one is posted.
  pending = false;
  EXPECT_TRUE(post_tick(tx, pending));
  EXPECT_TRUE(rx.try_recv().has_value());
  // With the engine gone the tick task ends.
  rx = EventReceiver{};
  pending = false;
  EXPECT_FALSE(post_tick(tx, pending));
  EXPECT_FALSE(post_tick(tx, pending));
}

TEST(TickGate, MissedBoundariesAreSkipped) {
  const Clock::steady::time_point first{std::chrono::seconds(100)};
  EXPECT_EQ(next_tick_at(first, first, 250ms), first + 250ms);
  EXPECT_EQ(next_tick_at(first, first + 249ms, 250ms), first + 250ms);
  EXPECT_EQ(next_tick_at(first, first + 250ms, 250ms), first + 500ms);
  // A loop that stalled for 3.1 s resumes on the grid, not with 12 catch-up ticks.
  EXPECT_EQ(next_tick_at(first, first + 3100ms, 250ms), first + 3250ms);
}

TEST(EngineLoop, HandledTickClearsThePendingFlag) {
  Harness h;
  h.e().tick_pending->store(true);
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_FALSE(h.e().tick_pending->load());
  EXPECT_EQ(h.e().tick_count, 1u);
}

}  // namespace
}  // namespace cv::engine
