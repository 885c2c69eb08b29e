#include <gtest/gtest.h>

#include "engine/loop.hpp"
#include "net/pairing_window.hpp"
#include "engine/ops.hpp"
#include "engine/test_support.hpp"
#include "platform-sim/sim_facilities.hpp"
#include "platform-sim/system_services_sim.hpp"

namespace cv::engine {
namespace {

using namespace std::chrono_literals;
using test::Harness;
using test::RecordingSession;

// Records which of the tick steps that features fill ran, in order, per tick, beside the dial.
struct StepLog final : Feature {
  std::vector<std::string> steps;
  std::string_view name() const override { return "steps"; }
  void tick(FeatureHost&, TickStep step, std::uint64_t) override {
    static constexpr const char* names[] = {"display", "timeouts", "audio", "release", "focus", "media"};
    steps.emplace_back(names[static_cast<int>(step)]);
  }
  void install(Harness& h) {
    h.e().hooks.dial = [this](Engine&) { steps.emplace_back("dial"); };
  }
  bool ran(std::string_view name) const { return std::ranges::find(steps, name) != steps.end(); }
};

std::size_t pending_jobs(Harness& h) {
  // Run the pool and count what came back, without handling it.
  h.run_pool();
  return h.drain().size();
}

TEST(Tick, StepsRunOnTheirScheduleAndInOrder) {
  Harness h;
  auto info = std::make_shared<platform::sim::SimSystemInfo>(h.clock);
  info->sim_set_teams_running(false);
  h.e().platform.system_info = info;
  h.e().platform.system_services = std::make_shared<platform::sim::SimSystemServices>();
  auto steps = h.install(std::make_shared<StepLog>());
  StepLog& log = *steps;
  log.install(h);

  // First tick: presence starts (k % 20 == 1), no session so the dial step runs.
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_EQ(h.e().tick_count, 1u);
  EXPECT_EQ(log.steps, (std::vector<std::string>{"timeouts", "dial", "focus", "media"}));
  EXPECT_EQ(pending_jobs(h), 1u);  // the presence query
  // Ticks 2..7: nothing periodic.
  for (int k = 2; k <= 7; ++k) handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_EQ(pending_jobs(h), 0u);

  // Tick 8: release check (and audio only with a session).
  log.steps.clear();
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_EQ(log.steps, (std::vector<std::string>{"timeouts", "release", "dial", "focus", "media"}));

  // Tick 12: display restore retry before the time-outs.
  for (int k = 9; k <= 11; ++k) handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  log.steps.clear();
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_EQ(log.steps.front(), "display");

  // Tick 16 with a session: audio watchdogs, then the heartbeat instead of the dial.
  auto session = std::make_shared<RecordingSession>(7);
  h.attach_session(session);
  for (int k = 13; k <= 15; ++k) handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  log.steps.clear();
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_EQ(log.steps, (std::vector<std::string>{"timeouts", "audio", "release", "focus", "media"}));
  EXPECT_FALSE(session->sent.empty());  // the Ping of an even tick
}

TEST(Tick, Tick40StartsBothNetworkChecksOnceEvenWhenTheFirstIsStillRunning) {
  Harness h;
  auto services = std::make_shared<platform::sim::SimSystemServices>();
  h.e().platform.system_services = services;
  h.e().config.network.manual_hosts = {"192.0.2.7"};  // a route candidate
  h.e().logon_mode = true;                              // keeps presence out of the count
  for (int k = 1; k <= 39; ++k) handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  h.pool_io.restart();
  EXPECT_EQ(h.pool_io.poll(), 0u);
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));  // k = 40
  EXPECT_TRUE(h.e().net_check.busy);
  EXPECT_TRUE(h.e().route_check.busy);
  // Ten seconds later the first checks still run: nothing new starts.
  for (int k = 41; k <= 80; ++k) handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  h.pool_io.restart();
  EXPECT_EQ(h.pool_io.poll(), 2u);
  auto results = h.drain();
  ASSERT_EQ(results.size(), 2u);
  for (auto& r : results) handle_engine_event(h.e(), std::move(r));
  EXPECT_FALSE(h.e().net_check.busy);
  EXPECT_FALSE(h.e().route_check.busy);
}

TEST(Tick, PairingWindowExpiresAndDiscoveredEntriesAgeOut) {
  Harness h;
  h.e().logon_mode = true;
  std::uint64_t left = 5;
  h.e().pairing_window = std::make_shared<net::PairingWindow>("000042", h.clock);
  h.e().pairing_seconds_left = [&] { return left; };
  DiscoveredDevice old;
  old.id = "a";
  old.seen = h.clock.now();
  h.e().discovered["a"] = old;
  h.clock.advance(100ms);
  DiscoveredDevice fresh;
  fresh.id = "b";
  fresh.seen = h.clock.now();
  h.e().discovered["b"] = fresh;

  h.clock.advance(120s - 100ms);  // "a" exactly 120 s old, "b" 119.9 s
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_FALSE(h.e().discovered.contains("a"));
  EXPECT_TRUE(h.e().discovered.contains("b"));
  EXPECT_TRUE(h.e().pairing_window);
  left = 0;
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_FALSE(h.e().pairing_window);
}

TEST(Tick, ConnectionStateWithoutSession) {
  Harness h;
  h.e().logon_mode = true;
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_EQ(h.e().phase, Phase::Idle);  // nobody paired
  h.peers->peers.push_back(PeerInfo{"p", "PC", std::nullopt, std::nullopt});
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_EQ(h.e().phase, Phase::Discovering);
  h.e().connected_once = true;
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_EQ(h.e().phase, Phase::Reconnecting);
  h.e().dial_in_flight = true;
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_EQ(h.e().phase, Phase::Connecting);
  h.e().config.general.paused = true;
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_EQ(h.e().phase, Phase::Paused);
}

TEST(Tick, IdleEnginePublishesOnceASecondBusyOneTenTimes) {
  Harness h;
  h.e().logon_mode = true;
  int published = 0;
  h.e().hooks.snapshot = [&](const Engine& e) {
    ++published;
    return build_core_snapshot(e);
  };
  h.e().dirty = false;
  for (int i = 0; i < 8; ++i) {  // 2 s idle
    h.clock.advance(250ms);
    handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  }
  EXPECT_EQ(published, 2);
  h.install(std::make_shared<test::RecordingFeature>(nullptr))->is_busy = true;
  published = 0;
  for (int i = 0; i < 8; ++i) {  // every tick is >= 100 ms after the last publish
    h.clock.advance(250ms);
    handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  }
  EXPECT_EQ(published, 8);
}

TEST(Tick, PartnerNetworkWarningsFollowTheAnnouncements) {
  Harness h;
  h.e().logon_mode = true;
  h.peers->peers.push_back(PeerInfo{"p1", "Laptop", std::nullopt, std::nullopt});
  DiscoveredDevice d;
  d.id = "p1";
  d.vpn_route = true;
  d.vpn_name = "wg0";
  d.seen = h.clock.now();
  h.e().discovered["p1"] = d;
  for (int k = 1; k <= 4; ++k) handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  ASSERT_TRUE(h.e().warnings.has("peer_vpn_route"));
  const auto first = h.e().warnings.entries().front().message;
  EXPECT_NE(first.find("das VPN „wg0“"), std::string::npos);
  EXPECT_FALSE(h.e().warnings.has("peer_network_public"));
  // Another VPN name later: the shown text stays until the warning was cleared.
  h.e().discovered["p1"].sources.front().vpn_name = "";
  for (int k = 5; k <= 8; ++k) handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_EQ(h.e().warnings.entries().front().message, first);
  // A session clears both.
  h.attach_session(std::make_shared<RecordingSession>(3));
  for (int k = 9; k <= 12; ++k) handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_FALSE(h.e().warnings.has("peer_vpn_route"));
}

TEST(Presence, QueryRunsOffTheLoopAndNudgesAfter90sIdle) {
  Harness h;
  auto calls = std::make_shared<platform::sim::CallLog>();
  auto info = std::make_shared<platform::sim::SimSystemInfo>(h.clock, calls);
  info->sim_set_teams_running(true);
  h.e().platform.system_info = info;
  h.e().config.general.keep_teams_online = true;

  h.clock.advance(89999ms);
  presence_step(h.e());
  EXPECT_TRUE(calls->entries().empty());  // nothing ran on the loop
  h.run_pool();
  EXPECT_TRUE(calls->entries().empty());  // 89.999 s idle: no nudge
  h.handle_queued();
  EXPECT_TRUE(h.e().teams_running);
  EXPECT_TRUE(h.e().dirty);

  h.clock.advance(1ms);
  presence_step(h.e());
  presence_step(h.e());  // still running: not started twice
  h.run_pool();
  EXPECT_EQ(calls->entries(), (std::vector<std::string>{"system_info.key_down 126", "system_info.key_up 126"}));
  h.handle_queued();
  EXPECT_FALSE(h.e().presence_job.busy);
}

TEST(Presence, WithoutKeepOnlineTeamsIsTrackedButNoInputIsSent) {
  Harness h;
  auto calls = std::make_shared<platform::sim::CallLog>();
  auto info = std::make_shared<platform::sim::SimSystemInfo>(h.clock, calls);
  info->sim_set_teams_running(true);
  h.e().platform.system_info = info;
  h.clock.advance(10min);
  presence_step(h.e());
  h.run_pool();
  h.handle_queued();
  EXPECT_TRUE(h.e().teams_running);
  EXPECT_TRUE(calls->entries().empty());
}

TEST(Presence, ALateResultOfASupersededQueryIsDropped) {
  Harness h;
  auto info = std::make_shared<platform::sim::SimSystemInfo>(h.clock);
  info->sim_set_teams_running(true);
  h.e().platform.system_info = info;
  presence_step(h.e());
  h.run_pool();
  h.e().presence_job = JobSlot{};  // as if the slot had been reset meanwhile
  h.e().presence_job.begin();      // and a newer query runs
  h.e().presence_job.begin();
  h.handle_queued();
  EXPECT_FALSE(h.e().teams_running);
  EXPECT_TRUE(h.e().presence_job.busy);
}

}  // namespace
}  // namespace cv::engine
