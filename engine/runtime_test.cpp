// The loop on its own thread with the blocking pool and the real tick, hammered from several
// threads at once; run under ThreadSanitizer this is the check that the record is only ever
// touched by the cv-engine thread.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>

#include "base/temp_dir_for_test.hpp"
#include "engine/handle.hpp"
#include "engine/runtime.hpp"
#include "engine/startup.hpp"
#include "engine/test_support.hpp"
#include "platform-sim/sim_facilities.hpp"
#include "platform-sim/system_services_sim.hpp"

namespace cv::engine {
namespace {

class ThreadSafeNet final : public NetLayer {
public:
  std::expected<LoadedIdentity, net::NetError> load_identity(const std::filesystem::path&,
                                                             const platform::SecretStore*) override {
    return LoadedIdentity{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", nullptr};
  }
  std::expected<std::shared_ptr<PeerDirectory>, net::NetError> load_peers(const std::filesystem::path&) override {
    auto p = std::make_shared<test::FakePeers>();
    p->peers.push_back(PeerInfo{"p", "Laptop", std::string("127.0.0.1"), 47820});
    return p;
  }
  std::expected<std::shared_ptr<EndpointPort>, net::NetError> bind_endpoint(const LoadedIdentity&,
                                                                            const std::shared_ptr<PeerDirectory>&,
                                                                            const asio::ip::udp::endpoint& addr) override {
    return std::make_shared<test::FakeEndpoint>(addr);
  }
  std::expected<std::shared_ptr<DiscoveryPort>, net::NetError> start_mdns(const std::string&) override {
    return std::make_shared<test::FakeDiscovery>();
  }
  std::expected<void, net::NetError> start_browser(DiscoveryPort&, std::function<bool(DiscoveryNews)> sink) override {
    // Found devices arrive from the browser's own thread.
    browser_ = std::jthread([sink = std::move(sink)](std::stop_token st) {
      for (int i = 0; i < 200 && !st.stop_requested(); ++i) {
        DiscoveredDevice d;
        d.id = fmt::format("dev-{}", i % 7);
        if (!sink(d)) break;
      }
    });
    return {};
  }

private:
  std::jthread browser_;
};

TEST(EngineRuntime, ManyThreadsPostWhileTheLoopTicksAndChecksRunOnThePool) {
  cv::test::TempDir dir;
  EngineRuntime rt;
  rt.start();
  auto power = std::make_shared<platform::sim::SimPowerControl>();
  auto screens = std::make_shared<platform::sim::SimScreenSource>(std::vector<platform::ScreenInfo>{{1, 0, 0, 800, 600, 1.0f, "A"}});
  EngineArgs a;
  a.paths = config::paths_from_root(dir.path());
  a.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 47820);
  a.blocking = rt.blocking().get_executor();
  a.net = std::make_shared<ThreadSafeNet>();
  a.platform.power = power;
  a.platform.screens = screens;
  a.platform.system_services = std::make_shared<platform::sim::SimSystemServices>();
  a.hooks.ui_request = [](Engine& e, const ui::UiRequest&) -> UiReply {
    return nlohmann::json{{"warnings", e.warnings.entries().size()}};
  };
  auto started = asio::co_spawn(rt.io(), engine_run(std::move(a)), asio::use_future).get();
  ASSERT_TRUE(started.has_value()) << started.error().display();
  const EngineHandle handle = *started;
  auto sub = handle.ui_push.subscribe();

  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        post_warning(handle, fmt::format("w{}", (t * 500 + i) % 37), "x");
        if (i % 50 == 0) power->sim_emit(platform::PowerEvent::NetworkChanged);
        if (i % 100 == 0) screens->sim_set_screens({{1, 0, 0, 800 + static_cast<std::uint32_t>(i), 600, 1.0f, "A"}});
      }
    });
  }
  // Requests from another thread's own executor.
  asio::io_context client{1};
  std::atomic<int> answered{0};
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        client,
        [&]() -> asio::awaitable<void> {
          auto req = test::ping_request();
          auto r = co_await engine_request(handle, std::move(req));
          if (r) ++answered;
        },
        asio::detached);
  }
  std::thread client_thread([&] { client.run(); });
  for (auto& p : posters) p.join();
  client_thread.join();
  EXPECT_EQ(answered.load(), 50);

  // A reader of the push channel on yet another thread.
  std::thread reader([&] {
    for (int i = 0; i < 1000; ++i) (void)sub.try_recv();
  });
  request_shutdown(handle);
  asio::io_context waiter{1};
  auto woke = asio::co_spawn(
      waiter, [&]() -> asio::awaitable<void> { co_await handle.shutdown_signal->wait(); }, asio::use_future);
  waiter.run();
  woke.get();
  reader.join();
  rt.stop();
  EXPECT_TRUE(handle.events.is_closed());
}

}  // namespace
}  // namespace cv::engine
