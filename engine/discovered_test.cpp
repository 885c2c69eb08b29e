#include <gtest/gtest.h>

#include "engine/dial.hpp"
#include "engine/discovered.hpp"
#include "engine/loop.hpp"
#include "engine/ops.hpp"
#include "engine/test_support.hpp"
#include "engine/ui_requests.hpp"

namespace cv::engine {
namespace {

using namespace std::chrono_literals;
using test::Harness;

constexpr const char* kPartner = "7f6e5d4c-3b2a-4190-8877-665544332211";
constexpr const char* kStranger = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// One announcement of `id` by the responder at `from`, under the service `service`.
DiscoveredDevice device(std::string id, std::vector<std::string> addrs, std::uint32_t proto = 65536,
                        const std::string& from = "192.168.1.20", const std::string& service = "pc") {
  DiscoveredDevice d;
  d.id = std::move(id);
  d.name = "PC";
  d.proto = proto;
  d.port = 47820;
  for (const auto& a : addrs) d.addresses.push_back(asio::ip::make_address(a));
  d.responder = asio::ip::make_address(from);
  d.service = service + "._corvane._udp.local. " + from;
  return d;
}

void post(Harness& h, std::variant<DiscoveredDevice, DiscoveredGone> what) {
  handle_engine_event(h.e(), EngineEvent(ev::Discovered{std::move(what)}));
}

void pair_partner(Harness& h) {
  h.peers->peers.push_back(PeerInfo{kPartner, "PC", std::string("192.168.1.20"), 47820, std::string(64, 'a')});
}

std::vector<std::string> dialled(Harness& h) {
  std::vector<std::string> out;
  for (const auto& c : build_candidates(h.e(), *h.peers->get(kPartner), {})) {
    const auto& a = std::get<asio::ip::udp::endpoint>(c);
    out.push_back(a.address().to_string() + ":" + std::to_string(a.port()));
  }
  return out;
}

// Anyone on the LAN can announce the partner's id: the announcement is dialled, but what is
// stored as the partner's address stays where its pinned session came up.
TEST(Discovered, APairedDeviceIsDialledAtOnceButItsAnnouncementIsNeverStored) {
  const std::vector<std::string> cases[] = {{"10.9.9.9"}, {"fe80::1", "10.9.9.9"}, {"2001:db8::5"}, {}};
  for (const auto& addrs : cases) {
    Harness h;
    pair_partner(h);
    h.e().next_dial_at = h.clock.now() + 10s;  // backing off
    h.e().dial_tie_break_done = true;
    h.e().dirty = false;
    post(h, device(kPartner, addrs, 65536, "10.9.9.9", "forged"));
    EXPECT_TRUE(h.e().dial_in_flight) << "dialled at once";
    auto stored = h.peers->get(kPartner);
    EXPECT_EQ(stored->last_ip, std::optional<std::string>("192.168.1.20"));
    EXPECT_EQ(stored->last_port, std::optional<std::uint16_t>(47820));
    EXPECT_EQ(h.peers->writes, 0);
    ASSERT_TRUE(h.e().discovered.contains(kPartner));
    EXPECT_EQ(h.e().discovered.at(kPartner).newest().seen, h.clock.now());
    EXPECT_TRUE(h.e().dirty);
  }
}

// The version an announcement names shows while that announcement lasts: gone with it, it
// leaves no mismatch behind.
TEST(Discovered, ProtocolMismatchOnlyForAPairedDeviceOfAnotherMajorVersion) {
  struct Case {
    const char* id;
    std::uint32_t proto;
    bool mismatch;
  };
  const Case cases[] = {
      {kPartner, 0x20000, true}, {kPartner, 0, false}, {kPartner, 0x1FFFF, false}, {kStranger, 0x20000, false}};
  for (const auto& c : cases) {
    Harness h;
    pair_partner(h);
    post(h, device(c.id, {"192.168.1.20"}, c.proto));
    EXPECT_EQ(build_state_snapshot(h.e())->connection.version_mismatch, c.mismatch) << c.id << " " << c.proto;
    post(h, DiscoveredGone{c.id, device(c.id, {}).service});
    EXPECT_FALSE(build_state_snapshot(h.e())->connection.version_mismatch) << c.id << " " << c.proto;
  }
}

TEST(Discovered, AStrangerIsListedButNeitherStoredNorDialledAndRemovalTakesItOut) {
  Harness h;
  const auto later = h.clock.now() + 10s;
  h.e().next_dial_at = later;
  post(h, device(kStranger, {"192.168.1.30"}, 65536, "192.168.1.30"));
  EXPECT_TRUE(h.e().discovered.contains(kStranger));
  EXPECT_EQ(h.e().next_dial_at, later);
  EXPECT_EQ(h.peers->writes, 0);

  // The same service found again with a new address: replaced, not added beside.
  h.clock.advance(5s);
  post(h, device(kStranger, {"192.168.1.31"}, 65536, "192.168.1.30"));
  ASSERT_EQ(h.e().discovered.size(), 1u);
  ASSERT_EQ(h.e().discovered.at(kStranger).sources.size(), 1u);
  EXPECT_EQ(h.e().discovered.at(kStranger).newest().addresses.front().to_string(), "192.168.1.31");
  EXPECT_EQ(h.e().discovered.at(kStranger).newest().seen, h.clock.now());

  h.e().dirty = false;
  post(h, DiscoveredGone{kStranger, device(kStranger, {}, 0, "192.168.1.30").service});
  EXPECT_TRUE(h.e().discovered.empty());
  EXPECT_TRUE(h.e().dirty);
}

// The partner's id announced from elsewhere as well, and goodbyes for services that are not
// the partner's: the partner's own announcement stays a dial candidate throughout.
TEST(Discovered, EveryAnnouncementOfAnIdIsDialledAndAGoodbyeEndsOnlyItsOwn) {
  Harness h;
  pair_partner(h);
  h.peers->peers.front().last_ip.reset();
  h.peers->peers.front().last_port.reset();
  post(h, device(kPartner, {"192.168.1.20"}, 65536, "192.168.1.20", "pc"));
  h.clock.advance(1s);
  post(h, device(kPartner, {"192.168.1.66"}, 65536, "192.168.1.66", "pc"));  // the partner's name, from another host
  h.clock.advance(1s);
  post(h, device(kPartner, {"192.168.1.66"}, 65536, "192.168.1.66", "fake"));  // the same host, another name
  const std::vector<std::string> both = {"192.168.1.66:47820", "192.168.1.20:47820"};
  EXPECT_EQ(dialled(h), both) << "one candidate per responder, the newest first";
  EXPECT_EQ(h.e().discovered.at(kPartner).newest().responder.to_string(), "192.168.1.66");

  // Goodbyes for services that are gone already, and for the other host's, change nothing of
  // the partner's own.
  post(h, DiscoveredGone{kPartner, device(kPartner, {}, 0, "192.168.1.66", "pc").service});
  EXPECT_EQ(dialled(h), both);
  post(h, DiscoveredGone{kPartner, device(kPartner, {}, 0, "192.168.1.66", "fake").service});
  EXPECT_EQ(dialled(h), std::vector<std::string>{"192.168.1.20:47820"});
  post(h, DiscoveredGone{kPartner, device(kPartner, {}, 0, "192.168.1.20", "pc").service});
  EXPECT_FALSE(h.e().discovered.contains(kPartner));
}

TEST(Discovered, AnIdKeepsItsFewNewestAnnouncements) {
  DiscoveredTable t;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (int i = 0; i < 10; ++i) {
    const std::string from = "10.0.0." + std::to_string(i + 1);
    ASSERT_TRUE(discovered_found(t, device(kPartner, {from}, 65536, from), t0 + std::chrono::seconds(i), {}));
  }
  const auto& sources = t.at(kPartner).sources;
  ASSERT_EQ(sources.size(), kMaxAnnouncementsPerDevice);
  for (std::size_t i = 0; i < sources.size(); ++i)
    EXPECT_EQ(sources[i].responder.to_string(), "10.0.0." + std::to_string(10 - i));
}

// A full table: a newcomer takes the place of an unpaired device of the host naming the most,
// heard once, seen longest ago; a paired one stays however long ago it was seen, and a flood of
// made-up ids leaves a real newcomer listed.
TEST(Discovered, AFullTableMakesRoomByTheOldestUnpairedDevice) {
  Harness h;
  pair_partner(h);
  post(h, device(kPartner, {"192.168.1.20"}));  // seen first of all
  for (int i = 0; i < 1000; ++i) {
    h.clock.advance(10ms);
    const auto id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    post(h, device(id, {"10.6.6.6"}, 65536, "10.6.6.6", "forged" + std::to_string(i)));
    if (i == 500) {
      h.clock.advance(10ms);
      post(h, device(kStranger, {"192.168.1.30"}, 65536, "192.168.1.30"));
    }
    ASSERT_LE(h.e().discovered.size(), kMaxDiscoveredDevices);
  }
  // One host names at most kMaxDevicesPerResponder devices: its newest ones.
  EXPECT_TRUE(h.e().discovered.contains(kPartner));
  EXPECT_TRUE(h.e().discovered.contains(kStranger));
  EXPECT_EQ(h.e().discovered.size(), 2 + kMaxDevicesPerResponder);
  EXPECT_TRUE(h.e().discovered.contains("00000000-0000-4000-8000-000000000999"));
  EXPECT_TRUE(h.e().discovered.contains("00000000-0000-4000-8000-000000000992"));
  EXPECT_FALSE(h.e().discovered.contains("00000000-0000-4000-8000-000000000991"));

  // Many hosts, each naming ids heard once: a device heard repeatedly keeps its place, the
  // table stays within its bound, and a newcomer still gets in.
  DiscoveredTable t;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  auto no = [](const std::string&) { return false; };
  discovered_found(t, device(kStranger, {"192.168.1.30"}, 65536, "192.168.1.30"), t0, no);
  discovered_found(t, device(kStranger, {"192.168.1.30"}, 65536, "192.168.1.30"), t0 + 1s, no);
  for (int i = 0; i < 600; ++i) {
    const auto now = t0 + std::chrono::seconds(i + 2);
    const auto from = fmt::format("10.6.{}.{}", i / 200, i % 200 + 1);
    const auto id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    EXPECT_TRUE(discovered_found(t, device(id, {from}, 65536, from, "f" + std::to_string(i)), now, no)) << i;
    ASSERT_LE(t.size(), kMaxDiscoveredDevices);
  }
  EXPECT_TRUE(t.contains(kStranger));
  EXPECT_TRUE(t.contains("00000000-0000-4000-8000-000000000599"));
  // Those hosts' ids heard again settle too: a table of settled devices, one per host, keeps
  // them against ids heard once from the hosts that already have one there.
  DiscoveredTable settled;
  for (int i = 0; i < 64; ++i) {
    const auto from = fmt::format("10.7.0.{}", i + 1);
    const auto id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    for (int k = 0; k < 2; ++k) discovered_found(settled, device(id, {from}, 65536, from), t0 + std::chrono::seconds(k), no);
  }
  EXPECT_FALSE(discovered_found(settled, device("00000000-0000-4000-8000-000000000999", {"10.7.0.1"}, 65536, "10.7.0.1", "x"),
                                t0 + 5s, no));
  EXPECT_TRUE(settled.contains("00000000-0000-4000-8000-000000000000"));

  // A table of paired devices only keeps no unpaired newcomer, but takes a paired one.
  DiscoveredTable all_paired;
  auto yes = [](const std::string& id) { return id != kStranger; };
  for (std::size_t i = 0; i < kMaxDiscoveredDevices; ++i)
    discovered_found(all_paired, device(fmt::format("00000000-0000-4000-8000-{:012}", i), {"10.0.0.1"}), t0, yes);
  EXPECT_FALSE(discovered_found(all_paired, device(kStranger, {"10.0.0.2"}), t0, yes));
  EXPECT_TRUE(discovered_found(all_paired, device(kPartner, {"10.0.0.3"}), t0, yes));
  EXPECT_EQ(all_paired.size(), kMaxDiscoveredDevices + 1);
}

// Announcements expire on the engine's own bound, each on its own.
TEST(Discovered, EachAnnouncementExpiresOnItsOwn120Seconds) {
  Harness h;
  pair_partner(h);
  post(h, device(kPartner, {"192.168.1.66"}, 65536, "192.168.1.66", "forged"));
  h.clock.advance(100ms);
  post(h, device(kPartner, {"192.168.1.20"}));
  h.clock.advance(120s - 100ms);
  EXPECT_TRUE(discovered_expire(h.e().discovered, h.clock.now()));
  ASSERT_EQ(h.e().discovered.at(kPartner).sources.size(), 1u) << "seen 120 s ago: gone; 119.9 s ago: kept";
  EXPECT_EQ(h.e().discovered.at(kPartner).newest().responder.to_string(), "192.168.1.20");
  EXPECT_FALSE(discovered_expire(h.e().discovered, h.clock.now()));
  h.clock.advance(100ms);
  for (int k = 0; k < 4; ++k) handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  EXPECT_TRUE(h.e().discovered.empty()) << "the tick expires them";
  EXPECT_EQ(h.peers->writes, 0);
}

}  // namespace
}  // namespace cv::engine
