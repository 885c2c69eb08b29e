// Dialling: candidate order, the back-off, the dial decision and pinning.
#include <gtest/gtest.h>

#include "engine/dial.hpp"
#include "engine/session_test_support.hpp"

namespace cv::engine {
namespace {

using namespace test;
using asio::ip::make_address;
using Ep = asio::ip::udp::endpoint;

TEST(Dial, RankingPutsTheLanFirstAndDropsUnusableAddresses) {
  const Subnets local = {{asio::ip::make_address_v4("192.168.1.7"), 24}, {asio::ip::make_address_v4("10.9.0.1"), 0}};
  const std::vector<Ep> in = {ep("169.254.3.4"), ep("fe80::1"), ep("192.168.1.20"), ep("0.0.0.0"),
                              ep("255.255.255.255"), ep("224.0.0.251"), ep("::"), ep("ff02::fb"),
                              ep("127.0.0.1"), ep("::1"), ep("8.8.8.8"), ep("2001:db8::5"), ep("10.1.2.3"),
                              ep("172.20.0.1"), ep("192.168.1.20"), ep("172.32.0.1")};
  // Expected order by score: local subnet 0, private 10, other v4 20, other v6 30, v4 link-local
  // 50, v6 link-local 55, v4 loopback 60, v6 loopback 61; a prefix length of 0 matches nothing.
  const std::vector<Ep> want = {ep("192.168.1.20"), ep("10.1.2.3"),   ep("172.20.0.1"),  ep("8.8.8.8"),
                                ep("172.32.0.1"),   ep("2001:db8::5"), ep("169.254.3.4"), ep("fe80::1"),
                                ep("127.0.0.1"),    ep("::1")};
  EXPECT_EQ(rank_candidates(in, local), want);
}

TEST(Dial, RankingKeepsInputOrderAmongEqualScores) {
  const std::vector<Ep> in = {ep("169.254.3.4"), ep("192.168.1.20"), ep("fe80::1")};
  const Subnets local = {{asio::ip::make_address_v4("192.168.1.1"), 24}};
  EXPECT_EQ(rank_candidates(in, local), (std::vector<Ep>{ep("192.168.1.20"), ep("169.254.3.4"), ep("fe80::1")}));
  const std::vector<Ep> same = {ep("10.0.0.2", 1), ep("10.0.0.1", 1), ep("10.0.0.2", 2)};
  EXPECT_EQ(rank_candidates(same, {}), same);
}

TEST(Dial, BackoffGrowsBy1point7UpToTenSeconds) {
  Backoff b;
  std::vector<double> got;
  for (int i = 0; i < 20; ++i) got.push_back(std::chrono::duration<double>(next_backoff(b)).count());
  const double want[] = {0.5, 0.85, 1.445, 2.4565, 4.17605, 7.099285};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
  for (int i = 6; i < 20; ++i) EXPECT_EQ(got[i], 10.0) << i;
}

TEST(Dial, CandidatesComeFromDiscoveryTheLastAddressAndManualHosts) {
  Harness h;
  Engine& e = h.e();
  PeerInfo partner{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "Laptop", std::string("192.168.1.20"), 47820, ""};
  DiscoveredDevice d;
  d.id = partner.id;
  d.addresses = {make_address("169.254.3.4"), make_address("192.168.1.20")};
  d.port = 47820;
  e.discovered[d.id] = d;
  e.config.network.port = 47820;
  e.config.network.manual_hosts = {"laptop", "laptop:5000", "10.0.0.7", "10.0.0.7:6000", "[fe80::2]:7000", "fe80::3",
                                   "10.0.0.7"};
  const Subnets local = {{asio::ip::make_address_v4("192.168.1.7"), 24}};
  const std::vector<DialCandidate> want = {
      ep("192.168.1.20"), ep("169.254.3.4"),  // the last address equals a discovered one: not again
      DialHost{"laptop:47820"}, DialHost{"laptop:5000"}, ep("10.0.0.7"), ep("10.0.0.7", 6000), ep("fe80::2", 7000),
      ep("fe80::3"), ep("10.0.0.7")};
  EXPECT_EQ(build_candidates(e, partner, local), want);

  // A last address without its port is not used.
  e.discovered.clear();
  e.config.network.manual_hosts.clear();
  partner.last_ip = "192.168.1.30";
  partner.last_port.reset();
  EXPECT_TRUE(build_candidates(e, partner, local).empty());
}

TEST(Dial, TheStepWaitsForThePartnerTheTieBreakAndCandidates) {
  Harness h;
  Engine& e = h.e();
  install_session(e.hooks);
  e.device_id = "00000000-0000-7000-8000-000000000001";  // smaller than the partner's
  const auto start = e.next_dial_at;
  dial_step(e);
  EXPECT_EQ(e.next_dial_at, start);  // nobody stored: nothing happens
  EXPECT_FALSE(e.dial_tie_break_done);

  h.peers->peers.push_back(PeerInfo{"ffffffff-0000-7000-8000-000000000002", "Laptop", std::nullopt, std::nullopt,
                                    fingerprint_hex(cert_of("laptop"))});
  dial_step(e);
  EXPECT_TRUE(e.dial_tie_break_done);
  EXPECT_EQ(e.next_dial_at, h.clock.now() + std::chrono::seconds(2));
  h.clock.advance(std::chrono::seconds(2));
  dial_step(e);  // no address known
  EXPECT_FALSE(e.dial_in_flight);
  EXPECT_EQ(e.next_dial_at, h.clock.now() + std::chrono::milliseconds(500));

  h.peers->peers[0].last_ip = "127.0.0.1";
  h.peers->peers[0].last_port = 47821;
  h.clock.advance(std::chrono::milliseconds(500));
  const auto first_id = e.session_ids->load();
  dial_step(e);
  EXPECT_TRUE(e.dial_in_flight);
  EXPECT_EQ(e.phase, Phase::Connecting);
  EXPECT_EQ(e.session_ids->load(), first_id + 1);
  // Nobody answers: one ConnectFailed with the endpoint's refusal.
  std::optional<EngineEvent> failed;
  ASSERT_TRUE(run_until(h.loop_io, [&] {
    for (auto& ev : h.drain()) {
      if (std::holds_alternative<ev::ConnectFailed>(ev)) {
        failed = std::move(ev);
      } else {
        handle_engine_event(e, std::move(ev));  // the attempt's end, on the engine
      }
    }
    return failed.has_value();
  }));
  EXPECT_EQ(std::get<ev::ConnectFailed>(*failed).error, "quic connect: no route to the partner");
  handle_engine_event(e, std::move(*failed));
  EXPECT_FALSE(e.dial_in_flight);
  EXPECT_EQ(e.phase, Phase::Discovering);
  EXPECT_EQ(e.next_dial_at, h.clock.now() + std::chrono::milliseconds(500));
  EXPECT_EQ(e.last_connect_error, std::optional<std::string>("quic connect: no route to the partner"));
  EXPECT_EQ(h.endpoint->dials.size(), 1u);
  EXPECT_EQ(h.endpoint->dials[0].second, net::kAlpnSession);
}

TEST(Dial, APartnerWithAnotherCertificateIsClosedAsAMismatch) {
  Harness h;
  const auto stored = cert_of("laptop");
  std::shared_ptr<ScriptedPeer> far_side = std::make_shared<ScriptedPeer>();
  std::vector<std::shared_ptr<net::FakeLink>> links;
  h.endpoint->connector = [&](Ep, std::string) -> asio::awaitable<std::expected<net::Connection, net::NetError>> {
    auto link = make_link(cert_of("pc"), cert_of("reinstalled laptop"));
    links.push_back(link);
    far_side->conn = link->server;
    asio::co_spawn(h.loop_io, ScriptedPeer::watch(far_side), asio::detached);
    co_return link->client;
  };
  PeerInfo partner{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "Laptop", std::nullopt, std::nullopt, fingerprint_hex(stored)};
  std::optional<std::expected<ConnectedPeer, net::NetError>> result;
  auto run = [&]() -> asio::awaitable<void> {
    DialCandidate c = ep("127.0.0.1");
    result = co_await connect_peer(h.endpoint, partner, std::move(c));
  };
  asio::co_spawn(h.loop_io, run(), asio::detached);
  EXPECT_TRUE(run_until(h.loop_io, [&] { return result.has_value() && far_side->closed.has_value(); }));
  close_links(links);
  h.endpoint->connector = nullptr;
  drain_io(h.loop_io);
  ASSERT_TRUE(result.has_value() && far_side->closed.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "peer presented an unexpected certificate");
  EXPECT_EQ(far_side->closed->code, 1027u);
  EXPECT_EQ(far_side->closed->reason, "fingerprint mismatch");
}

TEST(Dial, DeviceIdsCompareAsNumbers) {
  EXPECT_EQ(compare_device_ids("aaaaaaaa-0000-7000-8000-000000000001", "AAAAAAAA-0000-7000-8000-000000000002"),
            std::strong_ordering::less);
  EXPECT_EQ(compare_device_ids("ffffffff-0000-7000-8000-000000000001", "0fffffff-0000-7000-8000-000000000001"),
            std::strong_ordering::greater);
  EXPECT_EQ(compare_device_ids("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"),
            std::strong_ordering::equal);
}

}  // namespace
}  // namespace cv::engine
