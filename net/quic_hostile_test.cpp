// The endpoint under hostile load: many parallel handshakes, floods of Initials that never
// finish, and a real peer that must still get through.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <set>

#include "net/quic_endpoint.hpp"
#include "net/testing/loopback.hpp"
#include "net/testing/pairing_test_util.hpp"
#include "net/testing/transport_test_util.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using testing::identity_a;
using testing::identity_b;
using testing::loopback;
using testing::run_async;
using testing::sleep_for;
using testing::within;

struct Server {
  Endpoint ep;
  asio::ip::udp::endpoint addr;
};

Server make_server(TransportSettings ts = {}, EndpointLimits limits = {}) {
  auto cfg = server_crypto_config(identity_b());
  EXPECT_TRUE(cfg);
  cfg->transport = ts;
  auto ep = Endpoint::bind(loopback(), *cfg, limits);
  EXPECT_TRUE(ep);
  return {*ep, *ep->local_address()};
}

asio::awaitable<std::size_t> connection_count(const Endpoint& ep) {
  auto start = [core = ep.core()](detail::OpPtr<std::size_t> op) { op->complete(core->connection_count()); };
  co_return co_await detail::net_call<std::size_t>(std::move(start), [] { return std::size_t{0}; });
}

struct DialOutcome {
  int connected = 0;
  int refused = 0;  // closed by the server's transport at once
  int other = 0;
  std::vector<std::string> texts;
  // What keeps the dialled connections open until the test is done with them.
  Endpoint client;
  std::vector<Connection> held;
};

// 64 clients dial at once, half of them for a session and half for pairing, while nobody takes
// the finished handshakes off the endpoint: the ones it has no room for must be refused cleanly.
asio::awaitable<DialOutcome> dial_many(const asio::ip::udp::endpoint& server, int n) {
  auto ex = co_await asio::this_coro::executor;
  auto session = *client_crypto_config(identity_a(), kAlpnSession);
  auto pairing = *client_crypto_config(identity_a(), kAlpnPairing);
  auto client = *Endpoint::bind(loopback(), std::nullopt);
  auto out = std::make_shared<DialOutcome>();
  out->client = client;
  auto done = std::make_shared<int>(0);
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(ex, within(10000ms, client.connect(server, i % 2 ? pairing : session)),
                   [out, done](std::exception_ptr, std::optional<std::expected<Connection, NetError>> r) {
                     ++*done;
                     if (!r) {
                       ++out->other;
                       out->texts.push_back("dial did not end");
                     } else if (*r) {
                       ++out->connected;
                       out->held.push_back(**r);
                     } else if (r->error().display().find("connection refused") != std::string::npos) {
                       ++out->refused;
                     } else {
                       ++out->other;
                       out->texts.push_back(r->error().display());
                     }
                   });
  }
  for (int i = 0; i < 400 && *done < n; ++i) co_await sleep_for(50ms);
  EXPECT_EQ(*done, n);
  co_return *out;
}

TEST(QuicHostile, ParallelHandshakesBeyondTheBacklogAreRefusedAndTheEndpointLives) {
  // Repeated: the fault showed itself only when enough handshakes finished in one receive pass.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    run_async([]() -> asio::awaitable<void> {
      // All 64 dial from one address: its own share of the places would refuse them long before
      // the backlog fills.
      EndpointLimits limits;
      limits.max_connections_per_source = 256;
      auto server = make_server({}, limits);
      auto r = co_await dial_many(server.addr, 64);
      EXPECT_GT(r.connected, 0);
      EXPECT_EQ(r.other, 0) << (r.texts.empty() ? "" : r.texts.front());
      EXPECT_EQ(r.connected + r.refused, 64);
      // The endpoint is alive and hands over exactly the connections that were made, then
      // serves a newcomer. A client counts its handshake done before the server has read the
      // client's last flight; on a loaded machine the server can lag by a good part of a second,
      // and until then those handshakes hold the places of their source address.
      int accepted = 0;
      while (accepted < r.connected) {
        auto c = co_await within(5000ms, server.ep.accept());
        if (!c || !*c) break;
        ++accepted;
      }
      EXPECT_EQ(accepted, r.connected);
      EXPECT_FALSE(co_await within(300ms, server.ep.accept()));
      // On a loaded machine some handshakes the endpoint let in lose their client (refused for
      // a resent Initial, or given up); each holds its place until the handshake timeout. A
      // newcomer refused as busy meanwhile dials again, as the engine's dial loop does.
      auto client = *Endpoint::bind(loopback(), std::nullopt);
      auto cfg = *client_crypto_config(identity_a(), kAlpnSession);
      std::optional<Connection> late;
      std::string why = "no dial";
      const auto until = std::chrono::steady_clock::now() + EndpointLimits{}.handshake_timeout + 5000ms;
      while (!late && std::chrono::steady_clock::now() < until) {
        auto c = co_await within(8000ms, client.connect(server.addr, cfg));
        if (c && *c) {
          late = std::move(**c);
        } else {
          why = c ? c->error().display() : "dial did not end";
          if (why.find("busy") == std::string::npos) break;
          co_await sleep_for(100ms);
        }
      }
      EXPECT_TRUE(late) << why;
      auto taken = co_await within(5000ms, server.ep.accept());
      EXPECT_TRUE(taken && *taken);
    });
  }
}

TEST(QuicHostile, ParallelHandshakesWithSmallLimitsNeverOverfillTheBacklog) {
  run_async([]() -> asio::awaitable<void> {
    EndpointLimits limits;
    limits.max_handshaking = 8;
    limits.accept_backlog = 4;
    limits.max_handshaking_per_source = 64;
    auto server = make_server({}, limits);
    auto r = co_await dial_many(server.addr, 64);
    EXPECT_EQ(r.other, 0) << (r.texts.empty() ? "" : r.texts.front());
    EXPECT_EQ(r.connected + r.refused, 64);
    EXPECT_LE(r.connected, 4);
    EXPECT_GT(r.refused, 0);
    EXPECT_LE(co_await connection_count(server.ep), 4u);
  });
}


// One host opens far more pairing connections than the endpoint has places and holds each one,
// as a stranger does that never guesses: it gets only its own share, a partner at another address
// still connects, and every place comes back once those connections end, whichever side ends them.
// One host holds at most its share of the places. A newcomer from it that proves its address
// takes the place of its oldest connection that has not shown it takes part (devices behind one
// address, a stranger among them, must not keep each other out); once each connection of its
// share has, the next is refused. A partner elsewhere is served beside it throughout, and the
// places come back as the connections close.
TEST(QuicHostile, OneHostHoldsOnlyItsShareOfThePlacesAndGetsThemBackAsTheyClose) {
  if (!testing::loopback_keeps_sender("127.0.0.2")) GTEST_SKIP() << "datagrams from 127.0.0.2 do not arrive as its own here";
  run_async([]() -> asio::awaitable<void> {
    EndpointLimits limits;
    limits.max_connections = 3 * limits.max_connections_per_source;
    const std::size_t share = limits.max_connections_per_source;
    auto server = make_server({}, limits);
    auto stranger = *Endpoint::bind(loopback(), std::nullopt);
    auto pairing = *client_crypto_config(identity_a(), kAlpnPairing);
    std::vector<Connection> theirs, ours;  // the stranger's ends, and the server's
    // One dial after the other, each taken off the endpoint as a real server does.
    auto dial = [&](std::size_t n) -> asio::awaitable<std::pair<std::size_t, std::string>> {
      std::size_t refused = 0;
      std::string other;
      for (std::size_t i = 0; i < n; ++i) {
        auto c = co_await within(8000ms, stranger.connect(server.addr, pairing));
        if (c && *c) {
          theirs.push_back(**c);
          auto in = co_await within(5000ms, server.ep.accept());
          if (in && *in) ours.push_back(**in);
          continue;
        }
        const std::string why = c ? c->error().display() : "dial did not end";
        if (why.find("connection refused") != std::string::npos) {
          ++refused;
        } else if (other.empty()) {
          other = why;
        }
      }
      co_return std::pair{refused, other};
    };
    auto open = [&] {
      return static_cast<std::size_t>(std::count_if(theirs.begin(), theirs.end(), [](auto& c) { return !c.is_closed(); }));
    };
    auto [refused, other] = co_await dial(share);
    EXPECT_EQ(other, "");
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(ours.size(), share);

    // Twice the share more: each newcomer takes the place of the oldest, which is told "busy".
    auto [more_refused, more_other] = co_await dial(2 * share);
    EXPECT_EQ(more_other, "");
    EXPECT_EQ(more_refused, 0u);
    co_await sleep_for(200ms);
    EXPECT_EQ(open(), share) << "the address never holds more than its share";
    for (std::size_t i = 0; i < 2 * share; ++i) EXPECT_TRUE(theirs[i].is_closed()) << i;
    for (std::size_t i = 2 * share; i < theirs.size(); ++i) EXPECT_FALSE(theirs[i].is_closed()) << i;
    if (theirs[0].is_closed()) {
      auto why = co_await within(1000ms, theirs[0].closed());
      EXPECT_TRUE(why && why->display().find("busy") != std::string::npos) << (why ? why->display() : "");
    }

    // Connections that show they take part keep their places: the next newcomer is refused.
    for (std::size_t i = 2 * share; i < ours.size(); ++i) ours[i].keep_place();
    co_await sleep_for(50ms);
    auto [kept_refused, kept_other] = co_await dial(2);
    EXPECT_EQ(kept_other, "");
    EXPECT_EQ(kept_refused, 2u);
    EXPECT_EQ(open(), share);

    // A partner at an address of its own pairs and opens its session beside them.
    auto partner = *Endpoint::bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0), std::nullopt);
    std::vector<Connection> partners;  // held to the end: they keep their places
    using namespace asio::experimental::awaitable_operators;
    for (auto alpn : {kAlpnPairing, kAlpnSession}) {
      SCOPED_TRACE(alpn);
      auto cfg = *client_crypto_config(identity_a(), alpn);
      auto r = co_await within(5000ms, server.ep.accept() && partner.connect(server.addr, cfg));
      EXPECT_TRUE(r);
      if (!r) continue;
      auto& [in, out] = *r;
      EXPECT_TRUE(in && out) << (out ? "" : out.error().display());
      if (in && out) {
        partners.push_back(*in);
        partners.push_back(*out);
      }
    }

    // The server closes half of the stranger's connections, as it closes a pairing connection
    // that never guessed; the stranger drops the other half. The places come back once the
    // connections are done closing.
    for (std::size_t i = 2 * share; i < 2 * share + share / 2; ++i) ours[i].close(0, "done");
    theirs.clear();
    ours.clear();
    std::size_t left = SIZE_MAX;
    for (int i = 0; i < 100 && (left = co_await connection_count(server.ep)) > 2; ++i) co_await sleep_for(50ms);
    EXPECT_EQ(left, 2u) << "the partner's two connections, and nothing of the stranger's";
    auto [again_refused, again_other] = co_await dial(share);
    EXPECT_EQ(again_other, "");
    EXPECT_EQ(again_refused, 0u);
    EXPECT_EQ(open(), share);
  });
}

// Makes real, decryptable client Initials that never continue: our own clients dial a socket
// that never answers, and the first datagram of each connection is sent on to the target from
// a socket that never answers either.
class InitialFlood {
public:
  explicit InitialFlood(asio::any_io_executor ex) : ex_(ex), hole_(ex, loopback()) {
    cfg_ = *client_crypto_config(identity_a(), kAlpnPairing);
    cfg_.transport.idle_timeout = 1000ms;  // the dials give up soon
    EndpointLimits limits;
    limits.max_outgoing = 8192;  // the flood's dials are not this endpoint's to bound
    dialer_ = *Endpoint::bind(loopback(), std::nullopt, limits);
  }

  // Starts `n` dials; each one's first Initial goes on to `target` from `sources[i % size]`.
  void dial(int n) {
    for (int i = 0; i < n; ++i) {
      ++dials_started_;
      asio::co_spawn(ex_, dialer_.connect(hole_.local_endpoint(), cfg_),
                     [this](std::exception_ptr, auto) { ++dials_ended_; });
    }
  }

  // Relays the Initials that reached the hole so far, until `until` passes.
  asio::awaitable<void> relay(asio::ip::udp::endpoint target, std::vector<asio::ip::address> sources,
                              std::chrono::steady_clock::time_point until, int per_second) {
    std::vector<std::uint8_t> buf(2048);
    auto next_dial = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      if (per_second > 0 && std::chrono::steady_clock::now() >= next_dial) {
        dial(1);
        next_dial += std::chrono::milliseconds(1000 / per_second);
      }
      asio::ip::udp::endpoint from;
      auto n = co_await within(20ms, hole_.async_receive_from(asio::buffer(buf), from, asio::use_awaitable));
      if (!n || *n < 7) continue;
      const std::size_t dcidlen = buf[5];
      if (6 + dcidlen > *n) continue;
      std::string dcid(reinterpret_cast<const char*>(buf.data() + 6), dcidlen);
      if (!seen_.insert(dcid).second) continue;  // a resend of an Initial already relayed
      const auto& ip = sources[relayed_ % sources.size()];
      socks_.emplace_back(ex_, asio::ip::udp::endpoint(ip, 0));
      asio::error_code ec;
      socks_.back().send_to(asio::buffer(buf.data(), *n), target, 0, ec);
      ++relayed_;
    }
  }

  asio::awaitable<void> wait_dials_ended() {
    for (int i = 0; i < 200 && dials_ended_ < dials_started_; ++i) co_await sleep_for(50ms);
    EXPECT_EQ(dials_ended_, dials_started_);
  }

  std::size_t relayed() const { return relayed_; }

private:
  asio::any_io_executor ex_;
  asio::ip::udp::socket hole_;
  ClientConfig cfg_;
  Endpoint dialer_;
  std::set<std::string> seen_;
  std::deque<asio::ip::udp::socket> socks_;
  std::size_t relayed_ = 0;
  int dials_started_ = 0, dials_ended_ = 0;
};

// A stranger floods the endpoint with Initials that never finish, from one address of its own
// and from many made-up ones, 70 at once and then 20 a second: a real peer still pairs and
// still opens its session.
TEST(QuicHostile, AFloodOfInitialsThatNeverFinishHoldsNoPlaceARealPeerNeeds) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = make_server();
    EndpointLimits defaults;
    std::vector<asio::ip::address> sources;
    for (int i = 1; i <= 70; ++i) {
      sources.push_back(asio::ip::make_address(i % 2 ? "127.0.0.2" : fmt::format("127.0.1.{}", i)));
    }
    InitialFlood flood(ex);
    flood.dial(70);
    const auto flood_end = std::chrono::steady_clock::now() + 6s;
    asio::co_spawn(ex, flood.relay(server.addr, sources, flood_end, 20), asio::detached);
    co_await sleep_for(500ms);
    EXPECT_GE(flood.relayed(), 40u) << "the flood did not get going";
    auto held = co_await connection_count(server.ep);
    EXPECT_LE(held, defaults.retry_threshold + defaults.max_handshaking_per_source);

    auto client = *Endpoint::bind(loopback(), std::nullopt);
    using namespace asio::experimental::awaitable_operators;
    for (auto alpn : {kAlpnPairing, kAlpnSession}) {
      SCOPED_TRACE(alpn);
      auto cfg = *client_crypto_config(identity_a(), alpn);
      const auto t0 = std::chrono::steady_clock::now();
      auto r = co_await within(4000ms, server.ep.accept() && client.connect(server.addr, cfg));
      EXPECT_TRUE(r);
      if (r) {
        auto& [in, out] = *r;
        EXPECT_TRUE(in && out) << (out ? "" : out.error().display());
      }
      std::printf("real %.*s handshake during the flood: %lld ms\n", static_cast<int>(alpn.size()), alpn.data(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - t0).count()));
      co_await sleep_for(1000ms);
    }
    while (std::chrono::steady_clock::now() < flood_end) co_await sleep_for(100ms);
    // Handshakes that were let in give their place back at their deadline, not the idle timeout.
    co_await sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(defaults.handshake_timeout) + 500ms);
    EXPECT_EQ(co_await connection_count(server.ep), 0u);
    co_await flood.wait_dials_ended();
  });
}

// Past the threshold every client must come back with a Retry token first; ours does, and the
// connection carries data as usual.
TEST(QuicHostile, AClientThatAnswersTheRetryIsServed) {
  run_async([]() -> asio::awaitable<void> {
    EndpointLimits limits;
    limits.retry_threshold = 0;
    auto server = make_server({}, limits);
    auto client = *Endpoint::bind(loopback(), std::nullopt);
    auto cfg = *client_crypto_config(identity_a(), kAlpnSession);
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await within(5000ms, server.ep.accept() && client.connect(server.addr, cfg));
    EXPECT_TRUE(r);
    if (!r) co_return;
    auto& [in, out] = *r;
    EXPECT_TRUE(in && out);
    if (!in || !out) co_return;
    auto s = co_await out->open_uni();
    EXPECT_TRUE(s);
    if (!s) co_return;
    const std::string text = "after the retry";
    EXPECT_TRUE(co_await s->write_all(testing::bytes_of(text)));
    (void)s->finish();
    auto rs = co_await in->accept_uni();
    EXPECT_TRUE(rs);
    if (!rs) co_return;
    auto got = co_await rs->read_to_end(1024);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), text);
    }
  });
}

// --- what a peer that has not proved itself can hold ---------------------------------------

asio::awaitable<std::pair<Connection, Connection>> connect_pair(Server& server, Endpoint& client, const ClientConfig& cfg) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await within(5000ms, server.ep.accept() && client.connect(server.addr, cfg));
  EXPECT_TRUE(r);
  if (!r) co_return std::pair<Connection, Connection>{};
  auto& [in, out] = *r;
  EXPECT_TRUE(in && out) << (out ? "" : out.error().display());
  if (!in || !out) co_return std::pair<Connection, Connection>{};
  co_return std::pair{std::move(*in), std::move(*out)};
}

// What the server holds of a peer that has not proved itself: the one stream and a few KiB of
// it, no second stream, no unidirectional one, no datagram; trust gives it the session's
// settings on the same connection. Both directions: the server holds the client to its limits,
// and a client that dials holds the server to them.
TEST(QuicProving, AnUnprovedPeerGetsOneStreamAFewKiBAndNoDatagramUntilTrusted) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const ProvingLimits limits;
    TransportSettings proving;
    proving.until_trusted = limits;
    auto server = make_server(proving);
    auto client = *Endpoint::bind(loopback(), std::nullopt);
    auto cfg = *client_crypto_config(identity_a(), kAlpnPairing);
    auto [in, out] = co_await connect_pair(server, client, cfg);
    if (!in) co_return;

    // The client pushes 1 MiB on its one stream, tries a second and a unidirectional one, and
    // sends datagrams; nobody on the server reads yet.
    constexpr std::size_t kBulk = 1u << 20;
    auto pushed = std::make_shared<std::optional<bool>>();
    auto first = co_await out.open_bidi();
    EXPECT_TRUE(first);
    if (!(first)) co_return;
    asio::co_spawn(ex, [s = std::move(first->send), pushed]() mutable -> asio::awaitable<void> {
      std::vector<std::uint8_t> junk(kBulk, 0x5a);
      *pushed = static_cast<bool>(co_await s.write_all(junk));
      (void)s.finish();
    }, asio::detached);
    auto second = std::make_shared<std::optional<bool>>();
    auto uni = std::make_shared<std::optional<bool>>();
    asio::co_spawn(ex, [out, second]() -> asio::awaitable<void> { *second = static_cast<bool>(co_await out.open_bidi()); },
                   asio::detached);
    asio::co_spawn(ex, [out, uni]() -> asio::awaitable<void> {
      auto u = co_await out.open_uni();
      *uni = static_cast<bool>(u);
      if (u) {
        const std::string text = "after trust";
        (void)co_await u->write_all(testing::bytes_of(text));
        (void)u->finish();
      }
    }, asio::detached);
    const std::vector<std::uint8_t> dgram(1000, 0x33);
    for (int i = 0; i < 20; ++i) (void)out.send_datagram(dgram);
    co_await sleep_for(500ms);
    EXPECT_FALSE(*second) << "a second bidirectional stream is not granted";
    EXPECT_FALSE(*uni) << "no unidirectional stream is granted";

    // What arrived is at most the window: read it all in one go, with room for far more.
    auto stream = co_await within(2000ms, in.accept_bidi());
    EXPECT_TRUE(stream && *stream);
    if (!(stream && *stream)) co_return;
    std::vector<std::byte> buf(kBulk);
    auto n = co_await within(500ms, (*stream)->recv.async_read_some(buf));
    EXPECT_TRUE(n && *n);
    if (!(n && *n)) co_return;
    EXPECT_GT(**n, 0u);
    EXPECT_LE(**n, limits.receive_window);
    std::size_t total = **n;
    auto dg = co_await within(300ms, in.read_datagram());
    EXPECT_FALSE(dg) << "a datagram of a peer that has not proved itself is not kept";

    // Trusted: the rest flows, the other streams open, datagrams are kept.
    in.trust();
    while (total < kBulk) {
      auto more = co_await within(5000ms, (*stream)->recv.async_read_some(buf));
      if (!more || !*more || **more == 0) break;
      total += **more;
    }
    EXPECT_EQ(total, kBulk);
    for (int i = 0; i < 100 && !(*second && *uni && *pushed); ++i) co_await sleep_for(20ms);
    EXPECT_EQ(*second, std::optional<bool>(true));
    EXPECT_EQ(*uni, std::optional<bool>(true));
    auto u = co_await within(2000ms, in.accept_uni());
    EXPECT_TRUE(u && *u);
    if (!(u && *u)) co_return;
    auto text = co_await (*u)->read_to_end(64);
    EXPECT_TRUE(text && std::string(reinterpret_cast<const char*>(text->data()), text->size()) == "after trust");
    (void)out.send_datagram(dgram);
    auto later = co_await within(2000ms, in.read_datagram());
    EXPECT_TRUE(later && *later && (*later)->size() == dgram.size());

    // The dialling side holds the server to the same until it trusts: no stream of the server's.
    auto server_b = make_server();
    auto cfg_b = cfg;
    cfg_b.transport.until_trusted = limits;
    auto [in_b, out_b] = co_await connect_pair(server_b, client, cfg_b);
    if (!in_b) co_return;
    auto from_server = std::make_shared<std::optional<bool>>();
    asio::co_spawn(ex, [in_b, from_server]() -> asio::awaitable<void> { *from_server = static_cast<bool>(co_await in_b.open_uni()); },
                   asio::detached);
    co_await sleep_for(300ms);
    EXPECT_FALSE(*from_server);
    out_b.trust();
    for (int i = 0; i < 100 && !*from_server; ++i) co_await sleep_for(20ms);
    EXPECT_EQ(*from_server, std::optional<bool>(true));
  });
}

// The places of connections that have not proved themselves: when they are all taken, a
// newcomer takes one from the address that holds the most, never one whose guess arrived nor
// from an address that holds no more than it would; trusted connections and our own dials are
// apart; refusals are warned about once per burst.
TEST(QuicProving, PlacesOfUnprovedConnectionsGoByFairShare) {
  for (const char* a : {"127.0.0.2", "127.0.0.8"})
    if (!testing::loopback_keeps_sender(a)) GTEST_SKIP() << "datagrams from " << a << " do not arrive as its own here";
  std::optional<std::string> logged;
  logged = testing::logged_during([&] {
    run_async([]() -> asio::awaitable<void> {
      EndpointLimits limits;
      limits.max_unproved = 12;
      limits.max_outgoing = 1;
      auto server = make_server({}, limits);
      auto pairing = *client_crypto_config(identity_a(), kAlpnPairing);
      auto from = [](int host) {
        return *Endpoint::bind(asio::ip::udp::endpoint(asio::ip::make_address(fmt::format("127.0.0.{}", host)), 0), std::nullopt);
      };
      struct Held {
        int host;
        Connection ours, theirs;
      };
      std::vector<Held> held;
      std::vector<Endpoint> clients;
      auto dial = [&](int host) -> asio::awaitable<std::string> {
        clients.push_back(from(host));
        using namespace asio::experimental::awaitable_operators;
        auto out = co_await within(5000ms, clients.back().connect(server.addr, pairing));
        if (!out || !*out) co_return out ? out->error().display() : "dial did not end";
        auto in = co_await within(2000ms, server.ep.accept());
        if (!in || !*in) co_return "not accepted";
        held.push_back({host, **in, **out});
        co_return "";
      };
      auto closed = [&](std::size_t i) { return held[i].theirs.is_closed(); };
      // Three addresses hold 6, 4 and 2 of the 12 places.
      for (int host : {2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4}) EXPECT_EQ(co_await dial(host), "") << host;
      EXPECT_EQ(held.size(), 12u);
      if (held.size() != 12u) co_return;

      // A newcomer takes the oldest place of the address with the most.
      EXPECT_EQ(co_await dial(5), "");
      co_await sleep_for(200ms);
      EXPECT_TRUE(closed(0)) << "the oldest of the six";
      for (std::size_t i = 1; i < 12; ++i) EXPECT_FALSE(closed(i)) << i;
      if (held[0].theirs.is_closed()) {
        auto why = co_await within(1000ms, held[0].theirs.closed());
        EXPECT_TRUE(why && why->display().find("busy") != std::string::npos) << (why ? why->display() : "");
      }

      // Connections whose guess arrived keep their places: the next newcomer takes from the four.
      for (std::size_t i = 1; i < 6; ++i) held[i].ours.keep_place();
      EXPECT_EQ(co_await dial(6), "");
      co_await sleep_for(200ms);
      EXPECT_TRUE(closed(6)) << "the oldest of the four";
      for (std::size_t i = 1; i < 6; ++i) EXPECT_FALSE(closed(i)) << i;

      // Now 5 (kept), 3, 2, 1 and 1: the address with two takes nothing from the one with three,
      // and is refused; so is a second refusal of the same burst, warned about once.
      EXPECT_NE(co_await dial(4), "");
      EXPECT_NE(co_await dial(4), "");
      for (std::size_t i = 7; i < 12; ++i) EXPECT_FALSE(closed(i)) << i;

      // Trusted connections leave the class: room for a newcomer without taking anyone's place.
      held[7].ours.trust();
      held[8].ours.trust();
      co_await sleep_for(50ms);
      EXPECT_EQ(co_await dial(7), "");
      EXPECT_EQ(co_await dial(8), "");
      co_await sleep_for(200ms);
      for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(closed(i) && i != 6) << i;

      // The server's own dial has its own place while every incoming one is taken, and says so
      // when its own are.
      auto other = make_server();
      auto first = co_await within(5000ms, server.ep.connect(other.addr, pairing));
      EXPECT_TRUE(first && *first) << (first && !*first ? first->error().display() : "");
      auto second = co_await within(5000ms, server.ep.connect(other.addr, pairing));
      EXPECT_TRUE(second);
      if (!(second)) co_return;
      EXPECT_FALSE(*second);
      if (*second) co_return;
      EXPECT_EQ(second->error().display(), "quic connect: endpoint full: all 1 places for outgoing connections taken");
    });
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(logged) << "logging could not be set up";
  std::size_t warnings = 0;
  for (auto at = logged->find("incoming connections refused, endpoint full; more"); at != std::string::npos;
       at = logged->find("incoming connections refused, endpoint full; more", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << *logged;
  // The warning names the limit the refusal met, with its count.
  EXPECT_NE(logged->find("places for unproved connections (12 of 12): 1"), std::string::npos) << *logged;
}
// Refusals of one burst meet different limits: the warning at its start names the limit the first
// one met, and the one as the burst ends every limit met since, each with its count and the
// address that last met a limit of one address.
TEST(QuicHostile, TheWarningsOfABurstNameEveryLimitMetWithItsCount) {
  for (const char* a : {"127.0.0.2", "127.0.0.3"})
    if (!testing::loopback_keeps_sender(a)) GTEST_SKIP() << "datagrams from " << a << " do not arrive as its own here";
  std::optional<std::string> logged = testing::logged_during([&] {
    run_async([]() -> asio::awaitable<void> {
      EndpointLimits limits;
      limits.max_connections_per_source = 2;
      limits.max_unproved = 3;
      auto server = make_server({}, limits);
      auto pairing = *client_crypto_config(identity_a(), kAlpnPairing);
      std::vector<Endpoint> clients;
      std::vector<Connection> held;
      auto dial = [&](const char* from) -> asio::awaitable<std::string> {
        clients.push_back(*Endpoint::bind(asio::ip::udp::endpoint(asio::ip::make_address(from), 0), std::nullopt));
        auto out = co_await within(5000ms, clients.back().connect(server.addr, pairing));
        if (!out || !*out) co_return out ? out->error().display() : "dial did not end";
        auto in = co_await within(2000ms, server.ep.accept());
        if (!in || !*in) co_return "not accepted";
        (*in)->keep_place();  // each has its guess: no newcomer takes its place
        held.push_back(**in);
        held.push_back(**out);
        co_return "";
      };
      EXPECT_EQ(co_await dial("127.0.0.1"), "");
      EXPECT_EQ(co_await dial("127.0.0.1"), "");
      EXPECT_EQ(co_await dial("127.0.0.2"), "");
      co_await sleep_for(50ms);
      // The first address holds its share of 2, and all 3 places are taken.
      for (int i = 0; i < 3; ++i) EXPECT_NE(co_await dial("127.0.0.1"), "");
      for (int i = 0; i < 2; ++i) EXPECT_NE(co_await dial("127.0.0.3"), "");
      // Quiet for longer than a burst's gap: it ends.
      co_await sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(kRefusalBurstGap) + 1500ms);
    });
  });
  ASSERT_TRUE(logged) << "logging could not be set up";
  const auto first = logged->find("incoming connections refused, endpoint full; more in this burst");
  ASSERT_NE(first, std::string::npos) << *logged;
  const auto first_line = logged->substr(first, logged->find('\n', first) - first);
  EXPECT_NE(first_line.find("connections from one address (2 of 2, last from 127.0.0.1): 1"), std::string::npos) << first_line;
  EXPECT_NE(first_line.find("places for unproved connections (3 of 3): 1"), std::string::npos) << first_line;
  EXPECT_NE(first_line.find("refused_since_last_warning=1"), std::string::npos) << first_line;
  const auto end = logged->find("incoming connections refused, endpoint full; the burst has ended");
  ASSERT_NE(end, std::string::npos) << *logged;
  const auto end_line = logged->substr(end, logged->find('\n', end) - end);
  EXPECT_NE(end_line.find("connections from one address (2 of 2, last from 127.0.0.1): 2"), std::string::npos) << end_line;
  EXPECT_NE(end_line.find("places for unproved connections (3 of 3): 4"), std::string::npos) << end_line;
  EXPECT_NE(end_line.find("refused_since_last_warning=4"), std::string::npos) << end_line;
}
}  // namespace
}  // namespace cv::net
