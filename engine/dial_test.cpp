// Dialling: candidate order, the back-off, the dial decision and pinning.
#include <gtest/gtest.h>

#include "engine/dial.hpp"
#include "engine/session_test_support.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include <random>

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

TEST(Dial, AnnouncedPlacesThatReachNoPartnerAreNeverDialled) {
  const Subnets local = {{asio::ip::make_address_v4("10.5.0.7"), 24}, {asio::ip::make_address_v4("172.16.9.1"), 16}};
  struct Case {
    const char* addr;
    bool dialable;
  };
  const Case cases[] = {
      {"127.0.0.1", false},   {"127.9.9.9", false},  {"::1", false},          {"0.0.0.0", false},
      {"::", false},          {"224.0.0.251", false}, {"239.1.2.3", false},    {"ff02::fb", false},
      {"255.255.255.255", false}, {"10.5.0.255", false}, {"172.16.255.255", false}, {"10.5.0.7", false},
      {"172.16.9.1", false},  {"::ffff:127.0.0.1", false}, {"::ffff:10.5.0.7", false},
      {"10.5.0.8", true},     {"10.5.1.255", true},  {"192.168.1.20", true},  {"fe80::1", true},
      {"2001:db8::5", true},  {"169.254.3.4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(dialable_announced(make_address(c.addr), local), c.dialable) << c.addr;

  // The vouched-for places stay: a manual host or the last address may be this machine.
  Harness h;
  Engine& e = h.e();
  PeerInfo partner{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "Laptop", std::string("127.0.0.1"), 47821, ""};
  DiscoveredDevice d;
  d.id = partner.id;
  d.addresses = {make_address("127.0.0.1"), make_address("10.5.0.7"), make_address("0.0.0.0"), make_address("10.5.0.9")};
  d.port = 47820;
  d.responder = make_address("10.5.0.66");
  e.discovered[d.id] = d;
  e.config.network.manual_hosts = {"127.0.0.1:5000"};
  EXPECT_EQ(build_candidates(e, partner, local),
            (std::vector<DialCandidate>{ep("10.5.0.9"), ep("127.0.0.1", 47821), ep("127.0.0.1", 5000)}));
}

// The partner's places as a forger on the LAN meets them: many hosts announce its id where
// nothing answers, the stored address is stale, and the partner's own announcement comes
// while all of that is being dialled.
struct DialBench {
  Harness h;
  Engine& e = h.e();
  asio::steady_timer gate{h.loop_io, asio::steady_timer::time_point::max()};  // nobody answers until opened
  std::vector<Ep> answered;  // places whose attempt ended

  DialBench() {
    install_session(e.hooks);
    e.dial_tie_break_done = true;
    h.peers->peers.push_back(PeerInfo{"ffffffff-0000-7000-8000-000000000002", "Laptop", std::string("10.1.1.1"), 47820,
                                      fingerprint_hex(cert_of("laptop"))});
    h.endpoint->connector = [this](Ep to, std::string) -> asio::awaitable<std::expected<net::Connection, net::NetError>> {
      std::error_code ec;
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      answered.push_back(to);
      co_return std::unexpected(net::NetError::connect({"no route to the partner"}));
    };
  }
  ~DialBench() {
    gate.cancel();
    settle();
    h.endpoint->connector = nullptr;
  }
  void announce(const std::string& from, std::vector<std::string> addrs, std::uint16_t port = 47820, bool confirmed = false) {
    DiscoveredDevice d;
    d.confirmed = confirmed;
    d.id = h.peers->peers[0].id;
    d.name = "Laptop";
    d.proto = 65536;
    d.port = port;
    for (const auto& a : addrs) d.addresses.push_back(make_address(a));
    d.responder = make_address(from);
    d.service = "Laptop-ffffffff._corvane._udp.local. " + from;
    handle_engine_event(e, EngineEvent(ev::Discovered{std::move(d)}));
    settle();
  }
  // Runs what is ready and hands the engine what came back, until nothing moves.
  void settle() {
    for (int i = 0; i < 1000; ++i) {
      h.loop_io.restart();
      h.loop_io.poll();
      auto evs = h.drain();
      if (evs.empty()) return;
      for (auto& ev : evs) handle_engine_event(e, std::move(ev));
    }
  }
  std::size_t dials_to(const std::string& addr) const {
    return static_cast<std::size_t>(std::ranges::count_if(h.endpoint->dials, [&](const auto& d) { return d.first.address() == make_address(addr); }));
  }
  std::size_t running() const { return h.endpoint->dials.size() - answered.size(); }
};

TEST(Dial, APlaceHeardWhileADialRunsIsDialledThen) {
  DialBench b;
  dial_step(b.e);  // the stale stored address: nobody answers there
  b.settle();
  ASSERT_TRUE(b.e.dial_in_flight);
  ASSERT_EQ(b.dials_to("10.1.1.1"), 1u);
  b.announce("192.168.1.20", {"192.168.1.20"});
  EXPECT_EQ(b.dials_to("192.168.1.20"), 1u) << "dialled at once, beside the running attempt";
  EXPECT_EQ(b.running(), 2u);
}

TEST(Dial, NoNumberOfForgingHostsKeepsThePartnersOwnPlaceFromBeingDialled) {
  DialBench b;
  // 40 hosts, each announcing the id at 4 places where nothing answers, one every 50 ms.
  for (int k = 0; k < 40; ++k) {
    b.h.clock.advance(std::chrono::milliseconds(50));
    const auto from = fmt::format("10.2.{}.1", k);
    b.announce(from, {from, fmt::format("10.3.{}.1", k), fmt::format("10.3.{}.2", k), fmt::format("10.3.{}.3", k)});
    ASSERT_LE(b.running(), kMaxDialsInFlight);
  }
  // Toward announced places: a burst, then so many a second (the stale stored address beside).
  EXPECT_EQ(b.h.endpoint->dials.size(), 1 + static_cast<std::size_t>(kAnnouncedStartBurst + 1.95 * kAnnouncedStartsPerSecond));
  for (int k = 0; k < 40; ++k) {
    const auto prefix = fmt::format("10.3.{}.", k);
    const auto n = std::ranges::count_if(b.h.endpoint->dials, [&](const auto& d) {
      return d.first.address().to_string().starts_with(prefix) || d.first.address().to_string() == fmt::format("10.2.{}.1", k);
    });
    EXPECT_LE(static_cast<std::size_t>(n), kMaxDialsPerResponder) << "one host's share, host " << k;
  }
  EXPECT_EQ(dial_book(b.e).targets.size(), kMaxDialTargets + 1) << "what is kept is bounded (and the stored address)";

  // The partner's own announcement, a little later: dialled at once.
  b.h.clock.advance(kPreemptAfter);
  b.announce("10.9.0.5", {"10.9.0.5"});
  EXPECT_EQ(b.dials_to("10.9.0.5"), 1u);
  EXPECT_LE(b.running(), kMaxDialsInFlight);

  // Nothing answers anywhere: the dial fails once, and the places that failed wait.
  b.gate.expires_at(asio::steady_timer::time_point::min());
  b.settle();
  EXPECT_FALSE(b.e.dial_in_flight);
  EXPECT_EQ(b.running(), 0u);
  const auto dialled = b.h.endpoint->dials.size();
  b.h.clock.advance(std::chrono::seconds(3));
  b.gate.expires_at(asio::steady_timer::time_point::max());
  const auto failed = b.h.endpoint->dials[1].first.address().to_string();
  ASSERT_NE(failed, "10.1.1.1");
  for (int k = 0; k < 3; ++k) b.announce(fmt::format("10.2.{}.7", 50 + k), {failed});
  EXPECT_EQ(b.dials_to(failed), 1u) << "a failed place is not dialled again for a while, whoever names it";
  // A host announcing its own address again, as it has for a while, is dialled there again at
  // the next start, before the places not tried yet: a partner restarted where it was.
  b.announce("10.9.0.5", {"10.9.0.5"}, 47820, true);
  EXPECT_LT(dial_book(b.e).starts, 1) << "the places heard meanwhile took this second's starts";
  b.h.clock.advance(std::chrono::milliseconds(250));
  dial_step(b.e);
  b.settle();
  EXPECT_EQ(b.dials_to("10.9.0.5"), 2u);
  EXPECT_GT(b.h.endpoint->dials.size(), dialled);
}

// Hosts that announce the partner's id every 0.1 to 0.5 s, each time at a new place, while the
// partner starts at a new address: its place is dialled as soon as its own host has confirmed
// it, whatever the number of those hosts; only places confirmed before it go first, at the
// start rate. Whatever the shape, what the attempts toward announced places start stays
// within the burst and the rate.
TEST(Dial, FreshPlacesDoNotDelayAConfirmedOneAndConfirmedOnesGoAtTheStartRate) {
  struct Shape {
    int fresh_hosts;      // hosts announcing a new made-up place each time
    int confirming_hosts; // hosts announcing their own address, as a partner does
    double within;        // seconds from the partner's confirmation to its dial, at most
  };
  const Shape shapes[] = {{150, 0, 0.25}, {400, 0, 0.25}, {20, 0, 0.25}, {150, 12, 12 / kAnnouncedStartsPerSecond + 0.5}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(fmt::format("{} fresh, {} confirming", shape.fresh_hosts, shape.confirming_hosts));
    DialBench b;
    b.h.peers->peers[0].last_ip.reset();  // reached by discovery alone
    b.h.peers->peers[0].last_port.reset();
    std::mt19937 rng(7);
    const auto t0 = b.h.clock.now();
    std::vector<SteadyTime> next(static_cast<std::size_t>(shape.fresh_hosts + shape.confirming_hosts), t0);
    std::uint32_t made_up = 0;
    std::optional<SteadyTime> confirmed_at, dialled_at;
    std::size_t most_running = 0;
    const auto partner_first = t0 + std::chrono::seconds(3), partner_again = partner_first + std::chrono::seconds(2);
    std::size_t confirmed_ahead = 0;
    bool first_sent = false, again_sent = false;
    while (b.h.clock.now() < t0 + std::chrono::seconds(12) && !dialled_at) {
      b.h.clock.advance(std::chrono::milliseconds(5));
      const auto now = b.h.clock.now();
      for (std::size_t k = 0; k < next.size(); ++k) {
        if (now < next[k]) continue;
        next[k] = now + std::chrono::milliseconds(100 + rng() % 400);
        const auto from = fmt::format("10.2.{}.{}", k / 200, k % 200 + 1);
        if (static_cast<int>(k) < shape.fresh_hosts) {
          ++made_up;
          b.announce(from, {fmt::format("10.{}.{}.{}", 100 + made_up / 65536 % 100, made_up / 256 % 256, made_up % 256)});
        } else if (now >= partner_first) {
          // Hosts that appear with the partner, and confirm their own places a second before it.
          b.announce(from, {from}, 47820, now - partner_first >= std::chrono::seconds(1));
        }
        most_running = std::max(most_running, b.running());
      }
      if (!first_sent && now >= partner_first) b.announce("10.9.0.5", {"10.9.0.5"}), first_sent = true;
      if (!again_sent && now >= partner_again) {
        b.announce("10.9.0.5", {"10.9.0.5"}, 47820, true);
        again_sent = true;
        confirmed_at = now;
      }
      if (b.dials_to("10.9.0.5") > 0 && !dialled_at) dialled_at = now;
      const double elapsed = std::chrono::duration<double>(now - t0).count();
      ASSERT_LE(static_cast<double>(b.h.endpoint->dials.size()), kAnnouncedStartBurst + elapsed * kAnnouncedStartsPerSecond + 1)
          << "starts toward announced places after " << elapsed << " s";
    }
    EXPECT_LE(most_running, kMaxDialsInFlight);
    ASSERT_TRUE(dialled_at) << "the partner's place was never dialled";
    if (!confirmed_at) continue;  // dialled sooner still, at a start that nothing else took
    EXPECT_LE(std::chrono::duration<double>(*dialled_at - *confirmed_at).count(), shape.within);
    for (int k = shape.fresh_hosts; k < shape.fresh_hosts + shape.confirming_hosts; ++k)
      confirmed_ahead += b.dials_to(fmt::format("10.2.{}.{}", k / 200, k % 200 + 1));
    EXPECT_EQ(confirmed_ahead, static_cast<std::size_t>(shape.confirming_hosts)) << "each confirmed place went before the partner's";
  }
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
