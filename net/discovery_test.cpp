#include "net/discovery.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "net/local_addresses.hpp"
#include "net/mdns_wire.hpp"
#include "net/testing/free_port.hpp"
#include "net/testing/loopback.hpp"

using namespace cv::net;
using namespace std::chrono_literals;

namespace {

Uuid id_of(const char* s) { return *parse_uuid(s); }

std::vector<std::uint8_t> txt(std::initializer_list<std::string> entries) {
  std::vector<std::uint8_t> out;
  for (const auto& e : entries) {
    out.push_back(static_cast<std::uint8_t>(e.size()));
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

// A receiving side that the test can wait on. Its sender holds the events by shared ownership,
// so a test can tell when the browse thread has let go of it.
struct Events : std::enable_shared_from_this<Events> {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<DiscoveryEvent> items;
  DiscoverySender sender() {
    return [self = shared_from_this()](DiscoveryEvent e) {
      {
        std::lock_guard lk(self->mu);
        self->items.push_back(std::move(e));
      }
      self->cv.notify_all();
      return true;
    };
  }
  // The first event that `match` accepts, within a generous limit.
  std::optional<DiscoveryEvent> wait_for(const std::function<bool(const DiscoveryEvent&)>& match,
                                         std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu);
    std::optional<DiscoveryEvent> found;
    cv.wait_for(lk, limit, [&] {
      for (auto it = items.begin(); it != items.end(); ++it) {
        if (match(*it)) {
          found = *it;
          items.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<DiscoveryEvent> all() {
    std::lock_guard lk(mu);
    return {items.begin(), items.end()};
  }
};

MdnsOptions test_options() {
  // A port of its own per run so parallel tests and real agents stay apart, free on every
  // address, as the daemon binds it: a random pick could land on another test's daemon, whose
  // announcements and withdrawals this test would then count, or on a socket another test holds.
  MdnsOptions o;
  o.port = cv::net::testing::free_udp_port(asio::ip::address_v4::any());
  return o;
}

// A whole service in one response, as any host can send it: pointer, SRV with the port, TXT
// with the id, A record.
void put_name(std::vector<std::uint8_t>& p, const std::string& dotted) {
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    p.push_back(static_cast<std::uint8_t>(dot - start));
    p.insert(p.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  p.push_back(0);
}
void put_rr(std::vector<std::uint8_t>& p, const std::string& owner, std::uint16_t type, const std::vector<std::uint8_t>& rdata) {
  put_name(p, owner);
  p.insert(p.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0x11, 0x94,
                     static_cast<std::uint8_t>(rdata.size() >> 8), static_cast<std::uint8_t>(rdata.size())});
  p.insert(p.end(), rdata.begin(), rdata.end());
}
std::vector<std::uint8_t> announcement(const std::string& label, const std::string& host, std::uint16_t port,
                                       const Uuid& device, const std::vector<std::uint8_t>& ipv4, bool pointer_last = false) {
  const std::string inst = label + "._corvane._udp.local.";
  std::vector<std::uint8_t> p = {0, 0, 0x84, 0, 0, 0, 0, 4, 0, 0, 0, 0};
  std::vector<std::uint8_t> target;
  put_name(target, inst);
  if (!pointer_last) put_rr(p, "_corvane._udp.local.", mdns::kTypePtr, target);
  std::vector<std::uint8_t> srv = {0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  put_name(srv, host);
  put_rr(p, inst, mdns::kTypeSrv, srv);
  const std::string id = "id=" + to_string(device);
  std::vector<std::uint8_t> t = {static_cast<std::uint8_t>(id.size())};
  t.insert(t.end(), id.begin(), id.end());
  put_rr(p, inst, mdns::kTypeTxt, t);
  put_rr(p, host, mdns::kTypeA, ipv4);
  if (pointer_last) put_rr(p, "_corvane._udp.local.", mdns::kTypePtr, target);  // as libmdnsd writes it
  return p;
}

}  // namespace

TEST(DiscoveryNames, LabelInstanceAndTxt) {
  const Uuid id = id_of("0190a6e2-7b3c-7def-8123-456789abcdef");
  EXPECT_EQ(mdns_label("Büro PC (2)"), "B-ro-PC--2-");
  EXPECT_EQ(mdns_label(""), "corvane");
  EXPECT_EQ(mdns_instance_name("Büro PC (2)", id), "B-ro-PC--2--0190a6e2");

  auto four = mdns_txt_properties(id, "Büro", "0.2.1-4450c34", false, std::nullopt);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[0], (std::pair<std::string, std::string>{"id", "0190a6e2-7b3c-7def-8123-456789abcdef"}));
  EXPECT_EQ(four[1].second, "Büro");
  EXPECT_EQ(four[3], (std::pair<std::string, std::string>{"proto", "65536"}));
  EXPECT_TRUE(to_string(id).starts_with(mdns_instance_name("", id).substr(8)));

  std::string vpn;
  for (int i = 0; i < 70; ++i) vpn += "ä";
  auto seven = mdns_txt_properties(id, "x", "v", true, vpn);
  ASSERT_EQ(seven.size(), 7u);
  EXPECT_EQ(seven[4], (std::pair<std::string, std::string>{"net", "public"}));
  EXPECT_EQ(seven[5], (std::pair<std::string, std::string>{"route", "vpn"}));
  EXPECT_EQ(seven[6].second.size(), 120u);  // 60 two-byte characters
}

TEST(DiscoveryResolve, TxtToPeer) {
  const std::string id = "id=0190a6e2-7b3c-7def-8123-456789abcdef";
  ResolvedService base{"x._corvane._udp.local.", {asio::ip::make_address("192.168.1.5")}, 47820, {}};
  struct Case {
    std::vector<std::uint8_t> txt;
    bool accepted;
    std::function<void(const DiscoveredPeer&)> check;
  } cases[] = {
      {txt({id, "name=PC", "ver=0.2.1", "proto=65536"}), true,
       [](const DiscoveredPeer& p) {
         EXPECT_EQ(p.name, "PC");
         EXPECT_EQ(p.version, "0.2.1");
         EXPECT_EQ(p.protocol, 65536u);
         EXPECT_EQ(p.port, 47820);
         EXPECT_FALSE(p.public_network);
         EXPECT_FALSE(p.vpn);
       }},
      {txt({}), false, nullptr},
      {txt({"id=not-a-uuid", "name=x"}), false, nullptr},
      {txt({"ID=0190A6E2-7B3C-7DEF-8123-456789ABCDEF"}), true, [](const DiscoveredPeer& p) {
         EXPECT_EQ(to_string(p.id), "0190a6e2-7b3c-7def-8123-456789abcdef");
         EXPECT_EQ(p.name, "?");
         EXPECT_EQ(p.protocol, 0u);
       }},
      {txt({id, "name"}), true, [](const DiscoveredPeer& p) { EXPECT_EQ(p.name, ""); }},
      {txt({id, "name=\xff\xfe"}), true, [](const DiscoveredPeer& p) { EXPECT_EQ(p.name, ""); }},
      {txt({id, "net=Public"}), true, [](const DiscoveredPeer& p) { EXPECT_FALSE(p.public_network); }},
      {txt({id, "net=public", "route=vpn"}), true, [](const DiscoveredPeer& p) {
         EXPECT_TRUE(p.public_network);
         EXPECT_EQ(p.vpn, "");
       }},
      {txt({id, "route=vpn", "vpn=Work"}), true, [](const DiscoveredPeer& p) { EXPECT_EQ(p.vpn, "Work"); }},
      {txt({id, "route=VPN", "vpn=Work"}), true, [](const DiscoveredPeer& p) { EXPECT_FALSE(p.vpn); }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ResolvedService s = base;
    s.txt = cases[i].txt;
    auto p = peer_from_resolved(s);
    ASSERT_EQ(p.has_value(), cases[i].accepted) << i;
    if (p) cases[i].check(*p);
  }
  for (auto [text, want] : std::initializer_list<std::pair<const char*, std::uint32_t>>{
           {"+65536", 65536}, {"65536x", 0}, {"-1", 0}, {"4294967296", 0}, {"4294967295", 4294967295u}, {"", 0}, {"+", 0}}) {
    EXPECT_EQ(parse_protocol(text), want) << text;
  }
}

TEST(DiscoveryAddresses, Lists) {
  auto parsed = parse_ip_list({" 192.168.1.5 ", "fe80::1", "host.example", "10.0.0.300"});
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0], asio::ip::make_address("192.168.1.5"));
  EXPECT_EQ(parsed[1], asio::ip::make_address("fe80::1"));

  EXPECT_EQ(local_address_strings(47820, {asio::ip::make_address("2001:db8::1"), asio::ip::make_address("8.8.8.8"),
                                          asio::ip::make_address("192.168.1.5")}),
            (std::vector<std::string>{"192.168.1.5:47820", "8.8.8.8:47820", "[2001:db8::1]:47820"}));
  auto own = local_address_strings(1, {});
  EXPECT_EQ(own.size(), local_ipv4_subnets().size());
  for (const auto& s : own) EXPECT_FALSE(s.starts_with("127.")) << s;

  DiscoveredPeer p;
  p.addresses = {asio::ip::make_address("192.168.1.5"), asio::ip::make_address("fe80::1")};
  p.port = 47820;
  auto eps = p.socket_addrs();
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0], asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.5"), 47820));
  EXPECT_EQ(eps[1].address().to_v6().scope_id(), 0u);
  EXPECT_EQ(eps[1].port(), 47820);
}

TEST(LocalAddresses, SubnetsAreNonLoopbackIpv4) {
  for (const auto& [addr, prefix] : local_ipv4_subnets()) {
    EXPECT_NE(addr.to_bytes()[0], 127);
    EXPECT_LE(prefix, 32);
  }
}

// Two agents in one process find each other over loopback multicast, ignore themselves, and
// see the other go when it stops.
TEST(DiscoveryLive, TwoAgentsSeeEachOther) {
  const auto opts = test_options();
  const Uuid a_id = new_uuid_v7(), b_id = new_uuid_v7();
  auto a = start_mdns_daemon(a_id, opts);
  ASSERT_TRUE(a) << a.error().display();
  auto b = start_mdns_daemon(b_id, opts);
  ASSERT_TRUE(b) << b.error().display();
  auto a_ptr = std::make_shared<Events>(), b_ptr = std::make_shared<Events>();
  Events &a_events = *a_ptr, &b_events = *b_ptr;
  ASSERT_TRUE(start_discovery_browser(*a, a_events.sender()));
  ASSERT_TRUE(start_discovery_browser(*b, b_events.sender()));
  b->public_network = true;
  ASSERT_TRUE(register_mdns_service(*a, "Büro PC", 47820, "0.2.1-test", {}));
  ASSERT_TRUE(register_mdns_service(*b, "Laptop", 47821, "0.2.1-test", {asio::ip::make_address("127.0.0.1")}));

  auto found_a = b_events.wait_for([&](const DiscoveryEvent& e) { return e.kind == DiscoveryEvent::Kind::Found && e.id == a_id; });
  ASSERT_TRUE(found_a) << "b never saw a";
  EXPECT_EQ(found_a->peer.name, "Büro PC");
  EXPECT_EQ(found_a->peer.port, 47820);
  EXPECT_EQ(found_a->peer.version, "0.2.1-test");
  EXPECT_EQ(found_a->peer.protocol, 65536u);
  EXPECT_FALSE(found_a->peer.addresses.empty());
  auto found_b = a_events.wait_for([&](const DiscoveryEvent& e) { return e.kind == DiscoveryEvent::Kind::Found && e.id == b_id; });
  ASSERT_TRUE(found_b) << "a never saw b";
  EXPECT_TRUE(found_b->peer.public_network);
  EXPECT_EQ(found_b->peer.addresses, (std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")}));

  stop_discovery(*a);
  auto lost = b_events.wait_for([&](const DiscoveryEvent& e) { return e.kind == DiscoveryEvent::Kind::Lost; });
  ASSERT_TRUE(lost) << "a's withdrawal never reached b";
  EXPECT_EQ(lost->id, a_id);
  for (const auto& e : a_events.all()) EXPECT_NE(e.id, a_id) << "own announcement reported";
  for (const auto& e : b_events.all()) EXPECT_NE(e.id, b_id) << "own announcement reported";
}

// Whoever ends browsing finds the browse thread finished when the call returns: the sender
// it held (the engine's channel) is gone, so nothing can reach the engine after its shutdown.
TEST(DiscoveryLive, EndingBrowsingWaitsForTheBrowseThread) {
  enum class End { Stop, Destroy, SecondBrowser };
  for (const End end : {End::Stop, End::Destroy, End::SecondBrowser}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto d = start_mdns_daemon(new_uuid_v7(), test_options());
    ASSERT_TRUE(d) << d.error().display();
    auto events = std::make_shared<Events>();
    const std::weak_ptr<Events> held = events;
    ASSERT_TRUE(start_discovery_browser(*d, events->sender()));
    events.reset();  // from here on only the browse thread holds it
    ASSERT_FALSE(held.expired());
    auto second = std::make_shared<Events>();
    switch (end) {
      case End::Stop: stop_discovery(*d); break;
      case End::Destroy: d = std::unexpected(NetError::discovery("gone")); break;
      case End::SecondBrowser: ASSERT_TRUE(start_discovery_browser(*d, second->sender())); break;
    }
    EXPECT_TRUE(held.expired()) << "the browse thread still runs";
  }
}

// Forged answers from the network: many made-up instances and oversized records neither crash
// the browser nor make it keep more than its bound.
TEST(DiscoveryLive, FloodOfForgedAnnouncementsIsBounded) {
  const auto opts = test_options();
  auto d = start_mdns_daemon(new_uuid_v7(), opts);
  ASSERT_TRUE(d) << d.error().display();
  auto events_ptr = std::make_shared<Events>();
  Events& events = *events_ptr;
  ASSERT_TRUE(start_discovery_browser(*d, events.sender()));

  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  s.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
  const asio::ip::udp::endpoint group(opts.group, opts.port);
  for (int i = 0; i < 300; ++i) {
    const auto p = announcement("forged" + std::to_string(i), "h" + std::to_string(i) + ".local.", 0x1234,
                                new_uuid_v7(), {10, 9, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    asio::error_code ec;
    s.send_to(asio::buffer(p), group, 0, ec);
    // Every tenth packet also carries garbage after a valid header.
    if (i % 10 == 0) {
      std::vector<std::uint8_t> junk = {0, 0, 0x84, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0xc0, 0x0c, 0xff};
      s.send_to(asio::buffer(junk), group, 0, ec);
    }
  }
  // Resolution arrives for the instances kept; never more than the bound.
  ASSERT_TRUE(events.wait_for([](const DiscoveryEvent&) { return true; })) << "no forged instance was resolved";
  std::this_thread::sleep_for(1500ms);  // let the rest of the flood be processed
  const auto kept = events.all();
  const auto lost = std::count_if(kept.begin(), kept.end(), [](const DiscoveryEvent& e) { return e.kind == DiscoveryEvent::Kind::Lost; });
  EXPECT_LE(kept.size() + 1, 64u) << lost << " of them withdrawals";
  // One responder cannot take the room of the others: a new device announced from another
  // address after the flood is still reported.
  EXPECT_LE(kept.size(), 8u) << "one responder holds no more than its share";
  if (!cv::net::testing::loopback_keeps_sender("127.0.0.2")) GTEST_SKIP() << "datagrams from 127.0.0.2 do not arrive as its own here";
  const Uuid real = new_uuid_v7();
  {
    const auto p = announcement("Real-1", "real-1.local.", 0x1235, real, {127, 0, 0, 2});
    asio::ip::udp::socket other(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0));
    other.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
    other.send_to(asio::buffer(p), group);
  }
  auto found = events.wait_for([&](const DiscoveryEvent& e) { return e.kind == DiscoveryEvent::Kind::Found && e.id == real; }, 10s);
  ASSERT_TRUE(found) << "a real device announced after the flood was not reported";
  EXPECT_EQ(found->responder.to_string(), "127.0.0.2");
}

// One host that gives its services a new device id in every datagram, as fast as it can: it
// names no more devices at once than it has services, and each service is reported changed at
// most about once a second.
TEST(DiscoveryLive, ServicesWhoseIdsRotateNameNoMoreDevicesThanServices) {
  const auto opts = test_options();
  auto d = start_mdns_daemon(new_uuid_v7(), opts);
  ASSERT_TRUE(d) << d.error().display();
  auto events_ptr = std::make_shared<Events>();
  Events& events = *events_ptr;
  ASSERT_TRUE(start_discovery_browser(*d, events.sender()));
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  s.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
  const asio::ip::udp::endpoint group(opts.group, opts.port);
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() - start < 3s) {
    for (int i = 0; i < 8; ++i) {
      asio::error_code ec;
      s.send_to(asio::buffer(announcement("rot" + std::to_string(i), "r" + std::to_string(i) + ".local.", 0x1234,
                                          new_uuid_v7(), {10, 8, 0, static_cast<std::uint8_t>(i + 1)})),
                group, 0, ec);
      ++sent;
    }
  }
  std::this_thread::sleep_for(1500ms);  // what was held back for a second is reported now
  const auto all = events.all();
  std::map<std::string, Uuid> live;  // service to the device it names, as the events say
  std::size_t found = 0, most = 0;
  for (const auto& e : all) {
    if (e.kind == DiscoveryEvent::Kind::Found) {
      ++found;
      EXPECT_FALSE(live.contains(e.service) && live[e.service] != e.id) << "a new id of " << e.service << " without a Lost of the one before";
      live[e.service] = e.id;
    } else {
      EXPECT_TRUE(live.contains(e.service) && live[e.service] == e.id) << "a Lost of an id not reported";
      live.erase(e.service);
    }
    most = std::max(most, live.size());
  }
  EXPECT_GT(found, 0u);
  EXPECT_LE(most, 8u) << "devices named at once";
  EXPECT_LE(found, 8u * 7) << "Found events for " << sent << " datagrams in about 4.5 s";
}

// Goodbyes that another host sends for a live service do not end it: the service is asked for
// at once and its responder's answer keeps it.
TEST(DiscoveryLive, AForgedGoodbyeDoesNotEndALiveService) {
  if (!cv::net::testing::loopback_keeps_sender("127.0.0.3")) GTEST_SKIP() << "datagrams from 127.0.0.3 do not arrive as its own here";
  const auto opts = test_options();
  const Uuid live_id = new_uuid_v7();
  auto live = start_mdns_daemon(live_id, opts);
  ASSERT_TRUE(live) << live.error().display();
  auto d = start_mdns_daemon(new_uuid_v7(), opts);
  ASSERT_TRUE(d) << d.error().display();
  auto events_ptr = std::make_shared<Events>();
  Events& events = *events_ptr;
  ASSERT_TRUE(start_discovery_browser(*d, events.sender()));
  ASSERT_TRUE(register_mdns_service(*live, "Live", 47820, "v", {asio::ip::make_address("127.0.0.1")}));
  ASSERT_TRUE(events.wait_for([&](const DiscoveryEvent& e) { return e.kind == DiscoveryEvent::Kind::Found && e.id == live_id; }));

  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.3"), 0));
  s.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
  const std::string inst = mdns_instance_name("Live", live_id) + "._corvane._udp.local.";
  std::vector<std::uint8_t> p = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto put_name = [&](const std::string& dotted) {
    for (std::size_t start = 0; start < dotted.size();) {
      const auto dot = dotted.find('.', start);
      p.push_back(static_cast<std::uint8_t>(dot - start));
      p.insert(p.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    p.push_back(0);
  };
  put_name("_corvane._udp.local.");
  std::vector<std::uint8_t> target;
  std::swap(p, target);
  put_name(inst);
  std::swap(p, target);
  p.insert(p.end(), {0, 12, 0, 1, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(target.size())});  // TTL 0
  p.insert(p.end(), target.begin(), target.end());
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    s.send_to(asio::buffer(p), asio::ip::udp::endpoint(opts.group, opts.port));
    std::this_thread::sleep_for(300ms);
  }
  for (const auto& e : events.all())
    EXPECT_FALSE(e.kind == DiscoveryEvent::Kind::Lost && e.id == live_id) << "a forged goodbye ended " << e.service;
  // Its own goodbye still ends it.
  stop_discovery(*live);
  EXPECT_TRUE(events.wait_for([&](const DiscoveryEvent& e) { return e.kind == DiscoveryEvent::Kind::Lost && e.id == live_id; }, 15s));
}

// A one-shot querier (any port but the mDNS one) gets its answer by unicast, as RFC 6762
// section 6.7 asks, naming our instance.
TEST(DiscoveryLive, OneShotQueryGetsUnicastAnswerWithTheWholeService) {
  const auto opts = test_options();
  const Uuid id = new_uuid_v7();
  auto d = start_mdns_daemon(id, opts);
  ASSERT_TRUE(d) << d.error().display();
  ASSERT_TRUE(register_mdns_service(*d, "Query Me", 47820, "v", {asio::ip::make_address("127.0.0.1")}));
  const std::string instance = mdns_instance_name("Query Me", id) + "._corvane._udp.local.";

  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  s.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
  const auto query = mdns::build_query({{"_corvane._udp.local.", mdns::kTypePtr, 1, false}});
  std::array<std::uint8_t, 9000> buf{};
  asio::ip::udp::endpoint from;
  bool answered = false;
  bool ptr = false, srv = false, txt = false, a = false;
  std::function<void()> ask, listen;
  asio::steady_timer retry(io);
  listen = [&] {
    s.async_receive_from(asio::buffer(buf), from, [&](asio::error_code ec, std::size_t n) {
      if (ec) return;
      auto m = mdns::parse_message({buf.data(), n});
      // The answer to a browse resolves the service by itself: pointer, SRV with the port,
      // TXT and the address, without a further question.
      if (m && m->response)
        for (const auto& r : m->records) {
          ptr = ptr || (r.type == mdns::kTypePtr && mdns::same_name(r.target, instance));
          srv = srv || (r.type == mdns::kTypeSrv && mdns::same_name(r.name, instance) && r.port == 47820);
          txt = txt || (r.type == mdns::kTypeTxt && mdns::same_name(r.name, instance) && !r.rdata.empty());
          a = a || (r.type == mdns::kTypeA && r.address[0] == 127 && r.address[3] == 1);
        }
      answered = ptr && srv && txt && a;
      if (answered) {
        io.stop();
        return;
      }
      listen();
    });
  };
  ask = [&] {
    s.send_to(asio::buffer(query), asio::ip::udp::endpoint(opts.group, opts.port));
    retry.expires_after(1s);
    retry.async_wait([&](asio::error_code ec) {
      if (!ec) ask();
    });
  };
  listen();
  ask();
  io.run_for(20s);
  EXPECT_TRUE(answered) << "no unicast answer with the whole service of " << instance;
}

// A responder that names its own address, and names it again a second or more later, is
// reported confirmed from then on; one naming a place of another address, or its own twice in
// quick succession, is not.
TEST(DiscoveryLive, AResponderNamingItsOwnAddressAgainLaterIsConfirmed) {
  for (const char* a : {"127.0.0.4", "127.0.0.5", "127.0.0.6"})
    if (!cv::net::testing::loopback_keeps_sender(a)) GTEST_SKIP() << "datagrams from " << a << " do not arrive as its own here";
  const auto opts = test_options();
  auto d = start_mdns_daemon(new_uuid_v7(), opts);
  ASSERT_TRUE(d) << d.error().display();
  auto events_ptr = std::make_shared<Events>();
  Events& events = *events_ptr;
  ASSERT_TRUE(start_discovery_browser(*d, events.sender()));
  asio::io_context io;
  const asio::ip::udp::endpoint group(opts.group, opts.port);
  auto sender = [&](const char* from) {
    auto s = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::make_address_v4(from), 0));
    s->set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
    return s;
  };
  auto own = sender("127.0.0.4"), elsewhere = sender("127.0.0.5"), hasty = sender("127.0.0.6");
  const Uuid own_id = new_uuid_v7(), elsewhere_id = new_uuid_v7(), hasty_id = new_uuid_v7();
  std::uint8_t made_up = 1;
  auto send_all = [&] {
    own->send_to(asio::buffer(announcement("Own", "own.local.", 47820, own_id, {127, 0, 0, 4})), group);
    // A new place each time, the way a forger makes them up.
    elsewhere->send_to(asio::buffer(announcement("Else", "else.local.", 47820, elsewhere_id, {10, 77, 0, made_up++})), group);
  };
  auto confirmed_of = [&](const Uuid& id) {
    std::optional<bool> last;
    for (const auto& e : events.all())
      if (e.kind == DiscoveryEvent::Kind::Found && e.id == id) last = e.confirmed;
    return last;
  };
  send_all();
  for (int i = 0; i < 3; ++i)
    hasty->send_to(asio::buffer(announcement("Hasty", "hasty.local.", 47820, hasty_id, {127, 0, 0, 6})), group);
  ASSERT_TRUE(events.wait_for([&](const DiscoveryEvent& e) { return e.id == own_id; }, 10s));
  ASSERT_TRUE(events.wait_for([&](const DiscoveryEvent& e) { return e.id == hasty_id; }, 10s));
  EXPECT_EQ(confirmed_of(own_id), std::nullopt) << "taken by the waits above";
  std::this_thread::sleep_for(300ms);
  for (const auto& e : events.all()) EXPECT_FALSE(e.confirmed) << "confirmed on its first datagrams: " << to_string(e.id);
  std::this_thread::sleep_for(1200ms);
  send_all();
  auto again = events.wait_for([&](const DiscoveryEvent& e) { return e.id == own_id; }, 10s);
  ASSERT_TRUE(again) << "the own address named again was not reported again";
  EXPECT_TRUE(again->confirmed);
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(confirmed_of(elsewhere_id), std::optional<bool>(true)) << "a place of another address is never confirmed";
  EXPECT_EQ(confirmed_of(hasty_id), std::nullopt) << "the same datagram three times at once is no news";
}

// A response whose pointer comes after the service's records, as our own responder writes it,
// resolves the service from that one datagram: nobody needs to be asked again.
TEST(DiscoveryLive, AResponseWithItsPointerLastIsResolvedFromItself) {
  const auto opts = test_options();
  auto d = start_mdns_daemon(new_uuid_v7(), opts);
  ASSERT_TRUE(d) << d.error().display();
  auto events_ptr = std::make_shared<Events>();
  Events& events = *events_ptr;
  ASSERT_TRUE(start_discovery_browser(*d, events.sender()));
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  s.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
  const Uuid id = new_uuid_v7();
  s.send_to(asio::buffer(announcement("Last", "last.local.", 47820, id, {10, 66, 0, 1}, true)),
            asio::ip::udp::endpoint(opts.group, opts.port));
  auto found = events.wait_for([&](const DiscoveryEvent& e) { return e.kind == DiscoveryEvent::Kind::Found && e.id == id; }, 3s);
  ASSERT_TRUE(found) << "not resolved from its one response";
  EXPECT_EQ(found->peer.port, 47820);
  EXPECT_EQ(found->peer.addresses, (std::vector<asio::ip::address>{asio::ip::make_address("10.66.0.1")}));
}
