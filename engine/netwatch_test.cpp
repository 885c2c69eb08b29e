#include <gtest/gtest.h>

#include "engine/netwatch.hpp"
#include "engine/ops.hpp"
#include "engine/test_support.hpp"
#include "platform-sim/sim_facilities.hpp"
#include "platform-sim/system_services_sim.hpp"

namespace cv::engine {
namespace {

using namespace std::chrono_literals;
using test::Harness;

asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }

TEST(RouteCandidates, OrderLabelsAndFilters) {
  std::vector<PeerInfo> peers = {{"p1", "Laptop", std::string("10.0.0.9"), 47820}, {"p2", "Other", std::nullopt, std::nullopt}};
  DiscoveredDevice p1, p2;
  p1.addresses = {ip("10.0.0.9"), ip("10.0.0.9"), ip("fe80::1")};
  p2.addresses = {ip("10.0.0.9")};
  DiscoveredTable discovered = {{"p1", p1}, {"p2", p2}};
  const std::vector<std::string> manual = {" 192.168.1.20:47820 ", "laptop.local", "[fe80::2]:47820", "192.168.1.21"};
  auto c = route_candidates(peers, discovered, manual);
  const std::vector<RouteCandidate> expected = {
      {"Laptop", ip("10.0.0.9")},  // discovered twice and last_ip: one entry
      {"Other", ip("10.0.0.9")},   // the same address under another label counts again
      {"192.168.1.20:47820", ip("192.168.1.20")},
      {"192.168.1.21", ip("192.168.1.21")},
  };
  EXPECT_EQ(c, expected);
}

TEST(RouteCandidates, HostNamesOnlyGiveNoCheck) {
  Harness h;
  h.e().config.network.manual_hosts = {"pc.fritz.box"};
  check_partner_route(h.e());
  EXPECT_FALSE(h.e().route_check.busy);
  h.pool_io.restart();
  EXPECT_EQ(h.pool_io.poll(), 0u);
}

TEST(RouteStatus, FindingRaisesTheWarningAndAnnouncesTheVpnOnce) {
  Harness h;
  h.e().discovery = DiscoveryState{h.discovery, false, std::nullopt};
  ev::RouteVpn f{"Laptop", "WireGuard", asio::ip::make_address_v4("192.168.1.20")};
  h.e().route_check.begin();
  apply_route_status(h.e(), f);
  ASSERT_TRUE(h.e().warnings.has("vpn_route"));
  EXPECT_NE(h.e().warnings.entries()[0].message.find("„Laptop“ (192.168.1.20) läuft über „WireGuard“"), std::string::npos);
  ASSERT_EQ(h.discovery->announcements.size(), 1u);
  EXPECT_EQ(h.discovery->announcements[0].vpn, "WireGuard");
  EXPECT_EQ(h.discovery->announcements[0].port, 47820);
  // The same finding again: nothing new.
  apply_route_status(h.e(), f);
  EXPECT_EQ(h.discovery->announcements.size(), 1u);
  // Another interface replaces the text and announces again.
  f.interface = "OpenVPN";
  apply_route_status(h.e(), f);
  ASSERT_EQ(h.e().warnings.entries().size(), 1u);
  EXPECT_NE(h.e().warnings.entries()[0].message.find("„OpenVPN“"), std::string::npos);
  EXPECT_EQ(h.discovery->announcements.size(), 2u);
  // Direct again (the session-up path): warning gone, VPN withdrawn.
  apply_route_status(h.e(), std::nullopt);
  EXPECT_FALSE(h.e().warnings.has("vpn_route"));
  EXPECT_EQ(h.discovery->announcements.back().vpn, std::nullopt);
}

TEST(RouteStatus, AFindingWhileASessionRunsCountsAsDirect) {
  Harness h;
  h.attach_session(std::make_shared<test::RecordingSession>(1));
  apply_route_status(h.e(), ev::RouteVpn{"x", "tun0", asio::ip::make_address_v4("10.1.1.1")});
  EXPECT_FALSE(h.e().warnings.has("vpn_route"));
  EXPECT_FALSE(h.e().route_finding);
}

TEST(RouteStatus, WithoutMdnsTheWarningStillComesAndGoes) {
  Harness h;
  apply_route_status(h.e(), ev::RouteVpn{"x", "tun0", asio::ip::make_address_v4("10.1.1.1")});
  EXPECT_TRUE(h.e().warnings.has("vpn_route"));
  apply_route_status(h.e(), std::nullopt);
  EXPECT_FALSE(h.e().warnings.has("vpn_route"));
}

TEST(NetworkCategory, PublicNetworksRaiseReplaceAndClearTheWarning) {
  Harness h;
  h.e().discovery = DiscoveryState{h.discovery, false, std::nullopt};
  auto services = std::make_shared<platform::sim::SimSystemServices>();
  h.e().platform.system_services = services;
  auto check = [&] {
    start_network_check(h.e());
    h.run_pool();
    h.handle_queued();
  };
  services->sim_set_public_networks(std::vector<std::string>{"Café"});
  check();
  ASSERT_TRUE(h.e().warnings.has("network_public"));
  EXPECT_EQ(h.e().warnings.entries()[0].message,
            "Netzwerk „Café“ ist als „Öffentlich“ eingestuft: Windows blockiert dort die Verbindung zum anderen Gerät.");
  ASSERT_EQ(h.discovery->announcements.size(), 1u);
  EXPECT_TRUE(h.discovery->announcements[0].public_network);
  check();  // same list: nothing changes, no new announcement
  EXPECT_EQ(h.discovery->announcements.size(), 1u);
  services->sim_set_public_networks(std::vector<std::string>{"Café", "Hotel"});
  check();
  EXPECT_NE(h.e().warnings.entries()[0].message.find("„Café“, „Hotel“"), std::string::npos);
  EXPECT_EQ(h.discovery->announcements.size(), 1u);  // the flag did not change
  services->sim_set_public_networks(std::nullopt);    // a failed query changes nothing
  check();
  EXPECT_TRUE(h.e().warnings.has("network_public"));
  EXPECT_FALSE(h.e().net_check.busy);
  services->sim_set_public_networks(std::vector<std::string>{});
  check();
  EXPECT_FALSE(h.e().warnings.has("network_public"));
  EXPECT_FALSE(h.discovery->announcements.back().public_network);
}

TEST(NetworkCategory, AResultOfAnotherCheckIsDropped) {
  Harness h;
  h.e().net_check.begin();
  handle_engine_event(h.e(), EngineEvent(ev::NetworkCategory{std::vector<std::string>{"x"}, 99}));
  EXPECT_TRUE(h.e().net_check.busy);
  EXPECT_FALSE(h.e().warnings.has("network_public"));
}

TEST(NetworkChange, RebindsOnTheBoundAddressAndPortNotTheConfiguredOne) {
  Harness h;
  h.e().config.network.port = 50000;  // changed in the settings since start
  h.e().discovery = DiscoveryState{h.discovery, false, std::nullopt};
  h.e().platform.system_services = std::make_shared<platform::sim::SimSystemServices>();
  h.e().backoff.current = std::chrono::seconds(7);
  h.clock.advance(5s);
  handle_engine_event(h.e(), EngineEvent(ev::Power{platform::PowerEvent::NetworkChanged}));
  h.run();  // the rebind runs as its own task on the loop's executor
  ASSERT_EQ(h.endpoint->rebinds.size(), 1u);
  EXPECT_EQ(h.endpoint->rebinds[0], asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.10"), 47820));
  EXPECT_EQ(h.e().backoff.current, h.e().backoff.initial);
  EXPECT_EQ(h.e().next_dial_at, h.clock.now());
  EXPECT_EQ(h.discovery->announcements.size(), 1u);
  EXPECT_TRUE(h.e().net_check.busy);
}

TEST(SystemServicesSim, RouteCheckOfLoopbackIsDirect) {
  platform::sim::SimSystemServices s;
  EXPECT_EQ(s.route_interface(asio::ip::make_address("127.0.0.1")), std::nullopt);
  EXPECT_EQ(s.route_interface(asio::ip::make_address("::1")), std::nullopt);
}

}  // namespace
}  // namespace cv::engine
