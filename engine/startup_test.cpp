#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fstream>

#include "base/temp_dir_for_test.hpp"
#include "engine/handle.hpp"
#include "engine/startup.hpp"
#include "engine/test_support.hpp"
#include "platform-sim/sim_facilities.hpp"

namespace cv::engine {
namespace {

using namespace std::chrono_literals;
using test::Harness;

class FakeNet final : public NetLayer {
public:
  explicit FakeNet(std::shared_ptr<platform::sim::CallLog> log) : log_(std::move(log)) {}
  std::expected<LoadedIdentity, net::NetError> load_identity(const std::filesystem::path&,
                                                             const platform::SecretStore*) override {
    log_->add("net.load_identity");
    return LoadedIdentity{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", nullptr};
  }
  std::expected<std::shared_ptr<PeerDirectory>, net::NetError> load_peers(const std::filesystem::path&) override {
    log_->add("net.load_peers");
    return std::make_shared<test::FakePeers>();
  }
  std::expected<std::shared_ptr<EndpointPort>, net::NetError> bind_endpoint(const LoadedIdentity&,
                                                                            const std::shared_ptr<PeerDirectory>&,
                                                                            const asio::ip::udp::endpoint& addr) override {
    log_->add(fmt::format("net.bind {}", addr.port()));
    if (port_taken) return std::unexpected(net::NetError::io(IoError::of(IoError::Kind::Other, "address in use")));
    endpoint = std::make_shared<test::FakeEndpoint>(addr, log_);
    return endpoint;
  }
  std::expected<std::shared_ptr<DiscoveryPort>, net::NetError> start_mdns(const std::string&) override {
    if (mdns_fails) return std::unexpected(net::NetError::discovery("no multicast"));
    discovery = std::make_shared<test::FakeDiscovery>(log_);
    return discovery;
  }
  std::expected<void, net::NetError> start_browser(DiscoveryPort&, std::function<bool(DiscoveryNews)> sink) override {
    browse = std::move(sink);
    return {};
  }
  bool port_taken = false;
  bool mdns_fails = false;
  std::shared_ptr<test::FakeEndpoint> endpoint;
  std::shared_ptr<test::FakeDiscovery> discovery;
  std::function<bool(DiscoveryNews)> browse;

private:
  std::shared_ptr<platform::sim::CallLog> log_;
};

struct Start {
  ManualClock clock;
  asio::io_context io{1};
  asio::io_context pool{1};
  std::shared_ptr<platform::sim::CallLog> log = std::make_shared<platform::sim::CallLog>();
  std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>(log);
  cv::test::TempDir dir;
  std::shared_ptr<platform::sim::SimScreenSource> screens = std::make_shared<platform::sim::SimScreenSource>(
      std::vector<platform::ScreenInfo>{{1, 0, 0, 1920, 1080, 1.0f, "DELL"}, {2, 1920, 0, 1920, 1080, 1.0f, "VDD by KIV"}});
  std::shared_ptr<platform::sim::SimDisplayControl> display = std::make_shared<platform::sim::SimDisplayControl>(true, log);
  std::shared_ptr<platform::sim::SimPowerControl> power = std::make_shared<platform::sim::SimPowerControl>();
  config::Config seen_config;  // the record's configuration once built
  // A feature that notes the configuration it finds at its start.
  struct ConfigSeen final : Feature {
    explicit ConfigSeen(config::Config& out) : out(out) {}
    std::string_view name() const override { return "config-seen"; }
    void start(FeatureHost& h) override { out = h.config(); }
    config::Config& out;
  };

  EngineArgs args() {
    EngineArgs a;
    a.paths = config::paths_from_root(dir.path());
    a.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 47820);
    a.clock = &clock;
    a.blocking = pool.get_executor();
    a.net = net;
    a.platform.screens = screens;
    a.platform.display = display;
    a.platform.power = power;
    a.run_tick_task = false;
    a.features = {std::make_shared<ConfigSeen>(seen_config)};
    return a;
  }

  // Runs engine_run to its end, alternating the loop and the pool as its jobs need.
  std::optional<std::expected<EngineHandle, Report>> run(EngineArgs a) {
    std::optional<std::expected<EngineHandle, Report>> out;
    asio::co_spawn(io, engine_run(std::move(a)), [&](std::exception_ptr ep, std::expected<EngineHandle, Report> r) {
      if (!ep) out = std::move(r);
    });
    for (int i = 0; i < 100 && !out; ++i) {
      io.restart();
      io.poll();
      pool.restart();
      pool.poll();
    }
    return out;
  }
  void drive() {
    for (int i = 0; i < 5; ++i) {
      io.restart();
      io.poll();
      pool.restart();
      pool.poll();
    }
  }
};

TEST(EngineRun, StartsRepairsBindsAndReturnsTheHandle) {
  Start s;
  std::filesystem::create_directories(s.dir.path() / "data");
  std::ofstream(s.dir.path() / "data" / "speaker-mute.json") << R"({"id":"spk","prev":false})";
  auto a = s.args();
  a.version = "7.8.9-abc1234";  // another agent's, as two of them in one test can be
  a.config.network.port = 80;
  a.config.focus.split_percent = 95;
  a.config.clipboard.max_size_mb = 0;
  auto r = s.run(std::move(a));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().display();
  const EngineHandle& h = **r;
  EXPECT_EQ(h.local_addr.port(), 47820);
  EXPECT_EQ(h.device_id, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(s.seen_config.network.port, 47820);
  EXPECT_EQ(s.seen_config.focus.split_percent, 80u);
  EXPECT_EQ(s.seen_config.clipboard.max_size_mb, 1u);
  EXPECT_FALSE(s.seen_config.device.name.empty());
  EXPECT_TRUE(std::filesystem::is_directory(s.dir.path() / "data" / "logs"));
  // In start-up order: identity, the repairs, peers, then the bind.
  const std::vector<std::string> expected = {"net.load_identity", "display.disable_virtual_display", "net.load_peers",
                                             "net.bind 47820"};
  EXPECT_EQ(s.log->entries(), expected);
  ASSERT_TRUE(s.net->discovery);
  EXPECT_EQ(s.net->discovery->announcements.size(), 1u);

  // The watchers' pumps and the loop run: a display change reaches the engine, which re-reads
  // the screens and publishes; a power event goes the same way.
  auto sub = h.ui_push.subscribe();
  s.clock.advance(100ms);
  s.screens->sim_set_screens({{1, 0, 0, 2560, 1440, 1.0f, "DELL"}});
  s.drive();
  auto msg = sub.try_recv();
  ASSERT_TRUE(msg.has_value());
  auto state = std::get<StateSnapshot>(std::get<UiPushMessage>(*msg));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->device.id, h.device_id);
  EXPECT_EQ(state->device.version, "7.8.9-abc1234");
  EXPECT_EQ(s.net->discovery->announcements.at(0).version, "7.8.9-abc1234");

  request_shutdown(h);
  s.drive();
  const auto entries = s.log->entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], "endpoint.close 0 shutdown");
  EXPECT_EQ(entries.back(), "discovery.stop");
}

TEST(EngineRun, TakenPortFailsAfterIdentityAndPeersWithoutTryingAnother) {
  Start s;
  s.net->port_taken = true;
  auto r = s.run(s.args());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_NE(r->error().display().find("address in use"), std::string::npos);
  const auto entries = s.log->entries();
  EXPECT_EQ(std::ranges::count_if(entries, [](const std::string& x) { return x.starts_with("net.bind"); }), 1);
  EXPECT_EQ(entries.back(), "net.bind 47820");
}

TEST(EngineRun, NoBindAddressIsAnError) {
  Start s;
  auto a = s.args();
  a.bind_addr = std::unexpected(std::string("network.bind_address is not an IP address"));
  auto r = s.run(std::move(a));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().display(), "network.bind_address is not an IP address");
}

TEST(EngineRun, LogonScreenSkipsTheRepairsAndDropsTheRoles) {
  Start s;
  std::filesystem::create_directories(s.dir.path() / "data");
  std::ofstream(s.dir.path() / "data" / "speaker-mute.json") << R"({"id":"spk","prev":false})";
  auto a = s.args();
  a.logon_mode = true;
  auto r = s.run(std::move(a));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE(std::filesystem::exists(s.dir.path() / "data" / "speaker-mute.json"));
  EXPECT_FALSE(s.seen_config.device.input_source);
  EXPECT_FALSE(s.seen_config.device.headset_sink);
  EXPECT_FALSE(s.seen_config.device.stream_source);
  for (const auto& x : s.log->entries()) EXPECT_FALSE(x.starts_with("display.")) << x;
  request_shutdown(**r);
  s.drive();
}

TEST(EngineRun, WithoutMdnsTheEngineStillRuns) {
  Start s;
  s.net->mdns_fails = true;
  auto r = s.run(s.args());
  ASSERT_TRUE(r && r->has_value());
  std::optional<UiReply> reply;
  asio::co_spawn(
      s.io, [&]() -> asio::awaitable<void> { auto req = test::ping_request();
        reply = co_await engine_request(**r, std::move(req)); },
      asio::detached);
  s.drive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->has_value() || reply->error() != kEngineStopped);
  request_shutdown(**r);
  s.drive();
}

}  // namespace
}  // namespace cv::engine
