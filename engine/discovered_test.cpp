#include <gtest/gtest.h>

#include "engine/loop.hpp"
#include "engine/ops.hpp"
#include "engine/test_support.hpp"

namespace cv::engine {
namespace {

using namespace std::chrono_literals;
using test::Harness;

constexpr const char* kPartner = "7f6e5d4c-3b2a-4190-8877-665544332211";
constexpr const char* kStranger = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

DiscoveredDevice device(std::string id, std::vector<std::string> addrs, std::uint32_t proto = 65536) {
  DiscoveredDevice d;
  d.id = std::move(id);
  d.name = "PC";
  d.proto = proto;
  d.port = 47820;
  for (const auto& a : addrs) d.addresses.push_back(asio::ip::make_address(a));
  return d;
}

void post(Harness& h, std::variant<DiscoveredDevice, std::string> what) {
  handle_engine_event(h.e(), EngineEvent(ev::Discovered{std::move(what)}));
}

TEST(Discovered, APairedDeviceUpdatesItsLastAddressAndIsDialledAtOnce) {
  struct Case {
    std::vector<std::string> addrs;
    std::optional<std::string> last_ip;
  };
  const Case cases[] = {
      {{"fe80::1", "192.168.1.20", "10.0.0.7"}, "192.168.1.20"},  // the first IPv4 one
      {{"2001:db8::5", "fe80::1"}, "2001:db8::5"},                // only IPv6: the first
      {{}, std::nullopt},                                         // nothing to remember
  };
  for (const auto& c : cases) {
    Harness h;
    h.peers->peers.push_back(PeerInfo{kPartner, "PC", std::nullopt, std::nullopt, std::string(64, 'a')});
    h.e().next_dial_at = h.clock.now() + 10s;  // backing off
    h.e().dirty = false;
    post(h, device(kPartner, c.addrs));
    auto stored = h.peers->get(kPartner);
    EXPECT_EQ(stored->last_ip, c.last_ip);
    if (c.last_ip) {
      EXPECT_EQ(stored->last_port, std::optional<std::uint16_t>(47820));
    }
    EXPECT_EQ(h.e().next_dial_at, h.clock.now());
    ASSERT_TRUE(h.e().discovered.contains(kPartner));
    EXPECT_EQ(h.e().discovered.at(kPartner).seen, h.clock.now());
    EXPECT_TRUE(h.e().dirty);
  }
}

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
    h.peers->peers.push_back(PeerInfo{kPartner, "PC", std::nullopt, std::nullopt, std::string(64, 'a')});
    post(h, device(c.id, {"192.168.1.20"}, c.proto));
    EXPECT_EQ(h.e().version_mismatch, c.mismatch) << c.id << " " << c.proto;
  }
}

TEST(Discovered, AStrangerIsListedButNeitherStoredNorDialledAndRemovalTakesItOut) {
  Harness h;
  const auto later = h.clock.now() + 10s;
  h.e().next_dial_at = later;
  post(h, device(kStranger, {"192.168.1.30"}));
  EXPECT_TRUE(h.e().discovered.contains(kStranger));
  EXPECT_EQ(h.e().next_dial_at, later);
  EXPECT_EQ(h.peers->writes, 0);

  // Found again with a new address: the entry is replaced, not added beside.
  h.clock.advance(5s);
  post(h, device(kStranger, {"192.168.1.31"}));
  ASSERT_EQ(h.e().discovered.size(), 1u);
  EXPECT_EQ(h.e().discovered.at(kStranger).addresses.front().to_string(), "192.168.1.31");
  EXPECT_EQ(h.e().discovered.at(kStranger).seen, h.clock.now());

  h.e().dirty = false;
  post(h, std::string(kStranger));
  EXPECT_TRUE(h.e().discovered.empty());
  EXPECT_TRUE(h.e().dirty);
}

}  // namespace
}  // namespace cv::engine
