// What only the real QUIC endpoint has: TLS configuration, certificates and pinning, ALPN,
// hostile datagrams, rebinding, and the control frames over a real stream.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "net/control_frame.hpp"
#include "net/quic_endpoint.hpp"
#include "net/tls.hpp"
#include "net/testing/transport_test_util.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using testing::identity_a;
using testing::identity_b;
using testing::loopback;
using testing::run_async;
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

TEST(QuicTls, ConfigurationsListTheirAlpnsInOrder) {
  auto server = server_crypto_config(identity_b());
  ASSERT_TRUE(server);
  EXPECT_EQ(tls_alpn_list(*server->tls), (std::vector<std::string>{"corvane/1", "corvane-pair/1"}));
  auto client = client_crypto_config(identity_a(), kAlpnPairing);
  ASSERT_TRUE(client);
  EXPECT_EQ(tls_alpn_list(*client->tls), (std::vector<std::string>{"corvane-pair/1"}));
  EXPECT_EQ(client->transport.idle_timeout, 4000ms);
  EXPECT_EQ(client->transport.keep_alive, 500ms);
}

TEST(QuicTls, SelfSignedCertificatesArePinnedByFingerprintOnBothSides) {
  run_async([]() -> asio::awaitable<void> {
    auto server = make_server();
    auto client = *Endpoint::bind(loopback(), std::nullopt);
    auto cfg = *client_crypto_config(identity_a(), kAlpnSession);
    using namespace asio::experimental::awaitable_operators;
    auto [in, out] = co_await (server.ep.accept() && client.connect(server.addr, cfg));
    EXPECT_TRUE(in && out);
    if (!in || !out) co_return;
    auto at_client = peer_fingerprint(*out);
    auto at_server = peer_fingerprint(*in);
    EXPECT_TRUE(at_client && at_server);
    EXPECT_EQ(*at_client, identity_b().fingerprint);
    EXPECT_EQ(*at_server, identity_a().fingerprint);
    EXPECT_EQ(*at_server, sha256_fingerprint(identity_a().cert_der));
    EXPECT_EQ(hex_encode(*at_client).size(), 64u);
    EXPECT_EQ(connection_alpn(*in), std::optional(std::vector<std::uint8_t>{'c', 'o', 'r', 'v', 'a', 'n', 'e', '/', '1'}));
    EXPECT_EQ(out->alpn(), std::optional<std::string>("corvane/1"));
    EXPECT_EQ(out->remote_address(), server.addr);
  });
}

TEST(QuicTls, PairingAlpnIsNegotiated) {
  run_async([]() -> asio::awaitable<void> {
    auto server = make_server();
    auto client = *Endpoint::bind(loopback(), std::nullopt);
    auto cfg = *client_crypto_config(identity_a(), kAlpnPairing);
    using namespace asio::experimental::awaitable_operators;
    auto [in, out] = co_await (server.ep.accept() && client.connect(server.addr, cfg));
    EXPECT_TRUE(in && out);
    if (in) {
      EXPECT_EQ(in->alpn(), std::optional<std::string>("corvane-pair/1"));
    }
  });
}

TEST(QuicTls, AForeignAlpnCompletesWithoutProtocolAndIsClosedWith1062) {
  run_async([]() -> asio::awaitable<void> {
    auto server = make_server();
    auto client = *Endpoint::bind(loopback(), std::nullopt);
    auto cfg = *client_crypto_config(identity_a(), "h3");
    using namespace asio::experimental::awaitable_operators;
    auto [in, out] = co_await (server.ep.accept() && client.connect(server.addr, cfg));
    EXPECT_TRUE(in && out);
    if (!in || !out) co_return;
    EXPECT_EQ(connection_alpn(*in), std::nullopt);
    in->close(1062, "unsupported alpn");
    auto cause = co_await within(5000ms, out->closed());
    EXPECT_TRUE(cause);
    if (cause) {
      EXPECT_EQ(cause->display(), "closed by peer: unsupported alpn (code 1062)");
    }
  });
}

TEST(QuicTls, IncomingConnectionsAreRoutedByAlpnAndForeignOnesClosedWith1062) {
  struct Case {
    std::optional<std::string> offered;  // absent: the client offers no ALPN at all
    std::optional<IncomingKind> routed;  // absent: refused
  };
  const Case cases[] = {{"corvane/1", IncomingKind::Session},
                        {"corvane-pair/1", IncomingKind::Pairing},
                        {"h3", std::nullopt},
                        {"corvane/2", std::nullopt},
                        {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered.value_or("(none)"));
    run_async([&]() -> asio::awaitable<void> {
      auto server = make_server();
      auto client = *Endpoint::bind(loopback(), std::nullopt);
      auto cfg = *client_crypto_config(identity_a(), c.offered.value_or("unused"));
      if (!c.offered) {
        auto tls = std::make_shared<TlsConfig>(*cfg.tls);
        tls->alpn.clear();
        cfg.tls = tls;
      }
      using namespace asio::experimental::awaitable_operators;
      auto [in, out] = co_await (server.ep.accept() && client.connect(server.addr, cfg));
      EXPECT_TRUE(in && out);
      if (!in || !out) co_return;
      auto routed = route_incoming(*in);
      if (c.routed) {
        EXPECT_TRUE(routed && *routed == *c.routed);
        EXPECT_FALSE(in->is_closed());
        co_return;
      }
      EXPECT_FALSE(routed);
      if (!routed) {
        EXPECT_EQ(routed.error().display(), "protocol violation: unsupported ALPN");
      }
      auto cause = co_await within(5000ms, out->closed());
      EXPECT_TRUE(cause);
      if (cause) {
        EXPECT_EQ(cause->kind, QuicConnectionError::Kind::ApplicationClosed);
        EXPECT_EQ(cause->code, 1062u);
        EXPECT_EQ(cause->reason, "unsupported alpn");
      }
    });
  }
}

TEST(QuicTls, AClientWithoutCertificateFailsTheHandshake) {
  run_async([]() -> asio::awaitable<void> {
    auto server = make_server();
    auto client = *Endpoint::bind(loopback(), std::nullopt);
    // A client configuration like ours but with no certificate at all.
    gnutls_certificate_credentials_t bare = nullptr;
    EXPECT_EQ(gnutls_certificate_allocate_credentials(&bare), 0);
    auto tls = std::make_shared<TlsConfig>();
    tls->creds = std::shared_ptr<gnutls_certificate_credentials_st>(bare, gnutls_certificate_free_credentials);
    tls->alpn = {"corvane/1"};
    ClientConfig cfg{tls, TransportSettings{}};
    auto out = co_await within(8000ms, client.connect(server.addr, cfg));
    EXPECT_TRUE(out);
    if (out) {
      EXPECT_FALSE(*out);
      if (!*out) {
      EXPECT_EQ((*out).error().kind, NetError::Kind::Connection);
    }
    }
    auto in = co_await within(300ms, server.ep.accept());
    EXPECT_FALSE(in) << "a client without a certificate reached accept()";
  });
}

TEST(QuicEndpoint, GarbageTruncatedPacketsAndAFloodOfInitialsDoNotStopIt) {
  run_async([]() -> asio::awaitable<void> {
    EndpointLimits limits;
    limits.max_handshaking = 8;
    auto server = make_server({}, limits);
    auto ex = co_await asio::this_coro::executor;
    std::mt19937 rng(7);
    std::vector<asio::ip::udp::socket> senders;
    for (int i = 0; i < 40; ++i) {
      senders.emplace_back(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    std::vector<std::uint8_t> pkt(1200);
    for (int round = 0; round < 50; ++round) {
      for (auto& s : senders) {
        for (auto& b : pkt) b = static_cast<std::uint8_t>(rng());
        std::size_t len = pkt.size();
        switch (round % 3) {
          case 0:  // random bytes of random length, down to a single byte
            len = 1 + rng() % pkt.size();
            break;
          case 1:  // an Initial long header, version 1, fresh connection ids, undecryptable body
            pkt[0] = 0xc0 | (rng() & 0x03);
            pkt[1] = 0, pkt[2] = 0, pkt[3] = 0, pkt[4] = 1;
            pkt[5] = 8;
            pkt[14] = 8;
            pkt[23] = 0;  // no token
            pkt[24] = 0x40 | 0x04, pkt[25] = 0x9e;
            break;
          default:  // a truncated Initial
            pkt[0] = 0xc0;
            pkt[1] = 0, pkt[2] = 0, pkt[3] = 0, pkt[4] = 1;
            pkt[5] = 20;
            len = 1 + rng() % 30;
        }
        asio::error_code ec;
        s.send_to(asio::buffer(pkt.data(), len), server.addr, 0, ec);
      }
    }
    co_await testing::sleep_for(200ms);
    // A real client still gets through.
    auto client = *Endpoint::bind(loopback(), std::nullopt);
    auto cfg = *client_crypto_config(identity_a(), kAlpnSession);
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await within(8000ms, server.ep.accept() && client.connect(server.addr, cfg));
    EXPECT_TRUE(r);
    if (r) {
      auto& [in, out] = *r;
      EXPECT_TRUE(in && out);
    }
  });
}

asio::awaitable<std::size_t> connection_count(const Endpoint& ep) {
  auto start = [core = ep.core()](detail::OpPtr<std::size_t> op) { op->complete(core->connection_count()); };
  co_return co_await detail::net_call<std::size_t>(std::move(start), [] { return std::size_t{0}; });
}

TEST(QuicEndpoint, HalfOpenHandshakesFromManyPortsAreCappedAndAClientGetsThroughLater) {
  run_async([]() -> asio::awaitable<void> {
    EndpointLimits limits;
    limits.max_handshaking = 8;
    TransportSettings ts;
    ts.idle_timeout = 1000ms;  // abandoned handshakes give their places back after this
    auto server = make_server(ts, limits);
    auto ex = co_await asio::this_coro::executor;
    auto cfg = *client_crypto_config(identity_a(), kAlpnSession);
    cfg.transport = ts;
    // Real first Initials, caught by a socket that never answers: our clients dial it and give up
    // after their idle timeout. Each Initial is then sent on to the server from a port of its own,
    // and those ports never answer either.
    asio::ip::udp::socket hole(ex, loopback());
    std::vector<Endpoint> mute;
    mute.reserve(48);
    int dials_ended = 0;  // every dial must end before the test does
    for (int i = 0; i < 48; ++i) {
      mute.push_back(*Endpoint::bind(loopback(), std::nullopt));
      asio::co_spawn(ex, mute.back().connect(hole.local_endpoint(), cfg), [&dials_ended](std::exception_ptr, auto r) {
        EXPECT_FALSE(r);
        ++dials_ended;
      });
    }
    std::map<std::uint16_t, std::vector<std::uint8_t>> initials;  // the first datagram of each client
    std::vector<std::uint8_t> buf(2048);
    while (initials.size() < mute.size()) {
      asio::ip::udp::endpoint from;
      auto n = co_await within(5000ms, hole.async_receive_from(asio::buffer(buf), from, asio::use_awaitable));
      EXPECT_TRUE(n);
      if (!n) break;
      initials.try_emplace(from.port(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    std::vector<asio::ip::udp::socket> deaf;
    for (auto& [port, pkt] : initials) {
      deaf.emplace_back(ex, loopback());
      deaf.back().send_to(asio::buffer(pkt), server.addr);
    }
    co_await testing::sleep_for(300ms);
    auto held = co_await connection_count(server.ep);
    EXPECT_GT(held, 0u) << "no Initial reached the server";
    EXPECT_LE(held, limits.max_handshaking);
    // Once they have timed out, the places are free again and a real client is served.
    for (int i = 0; i < 100 && held > 0; ++i) {
      co_await testing::sleep_for(100ms);
      held = co_await connection_count(server.ep);
    }
    EXPECT_EQ(held, 0u);
    auto client = *Endpoint::bind(loopback(), std::nullopt);
    auto real = *client_crypto_config(identity_a(), kAlpnSession);
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await within(20000ms, server.ep.accept() && client.connect(server.addr, real));
    EXPECT_TRUE(r);
    if (r) {
      auto& [in, out] = *r;
      EXPECT_TRUE(in && out);
    }
    for (int i = 0; i < 200 && dials_ended < 48; ++i) co_await testing::sleep_for(50ms);
    EXPECT_EQ(dials_ended, 48);
  });
}

TEST(QuicEndpoint, DatagramsLeftQueuedByAFullReceivePassAreReadWithoutANewArrival) {
  run_async([]() -> asio::awaitable<void> {
    auto server = make_server();
    auto ex = co_await asio::this_coro::executor;
    TransportSettings ts;
    ts.idle_timeout = 1000ms;  // the dial below gives up soon after the test has its packet
    auto cfg = *client_crypto_config(identity_a(), kAlpnSession);
    cfg.transport = ts;
    // A real first Initial, caught by a socket that never answers.
    asio::ip::udp::socket hole(ex, loopback());
    auto mute = *Endpoint::bind(loopback(), std::nullopt);
    bool dial_ended = false;
    asio::co_spawn(ex, mute.connect(hole.local_endpoint(), cfg), [&dial_ended](std::exception_ptr, auto) { dial_ended = true; });
    std::vector<std::uint8_t> initial(2048);
    asio::ip::udp::endpoint from;
    auto n = co_await within(5000ms, hole.async_receive_from(asio::buffer(initial), from, asio::use_awaitable));
    EXPECT_TRUE(n);
    if (!n) co_return;
    initial.resize(*n);

    // With the network thread held, more datagrams than one receive pass takes queue up at the
    // server's socket, the Initial last; nothing arrives after them.
    asio::ip::udp::socket sender(ex, loopback());
    std::promise<void> holding, release;
    detail::net_post([&holding, held = release.get_future()] {
      holding.set_value();
      held.wait();
    });
    holding.get_future().wait();
    const std::array<std::uint8_t, 8> junk{};
    for (int i = 0; i < 400; ++i) sender.send_to(asio::buffer(junk), server.addr);
    sender.send_to(asio::buffer(initial), server.addr);
    release.set_value();

    std::vector<std::uint8_t> reply(2048);
    auto answered = co_await within(5000ms, sender.async_receive_from(asio::buffer(reply), from, asio::use_awaitable));
    EXPECT_TRUE(answered) << "the Initial behind the first 256 datagrams was never read";
    for (int i = 0; i < 200 && !dial_ended; ++i) co_await testing::sleep_for(50ms);
    EXPECT_TRUE(dial_ended);
  });
}

TEST(QuicEndpoint, RebindKeepsTheAddressAndTheConnection) {
  run_async([]() -> asio::awaitable<void> {
    auto server = make_server();
    auto client = *Endpoint::bind(loopback(), std::nullopt);
    auto cfg = *client_crypto_config(identity_a(), kAlpnSession);
    using namespace asio::experimental::awaitable_operators;
    auto [in, out] = co_await (server.ep.accept() && client.connect(server.addr, cfg));
    EXPECT_TRUE(in && out);
    if (!in || !out) co_return;
    auto rb = co_await server.ep.rebind();
    EXPECT_TRUE(rb) << (rb ? "" : rb.error().display());
    EXPECT_EQ(*server.ep.local_address(), server.addr);
    auto s = co_await out->open_uni();
    EXPECT_TRUE(s);
    EXPECT_TRUE(co_await s->write_all(testing::bytes_of("after rebind")));
    EXPECT_TRUE(s->finish());
    auto r = co_await within(5000ms, in->accept_uni());
    EXPECT_TRUE(r && *r);
    if (!r || !*r) co_return;
    auto data = co_await (*r)->read_to_end(100);
    EXPECT_TRUE(data);
    if (data) {
      EXPECT_EQ(std::string(data->begin(), data->end()), "after rebind");
    }
  });
}

// Someone else takes the port in the moment the old socket is closed. The endpoint retries once
// a second: a short hold is waited out; a long one is reported after the last attempt, and the
// endpoint still takes its address back once it is free.
TEST(QuicEndpoint, RebindRetriesWhileTheAddressIsHeldElsewhere) {
  run_async([]() -> asio::awaitable<void> {
    auto server = make_server();
    auto core = server.ep.core();
    auto holder = std::make_shared<std::optional<asio::ip::udp::socket>>();
    const auto addr = server.addr;
    // Takes the address the moment the endpoint lets go of it. Where the port is not free at
    // once, a throwing bind here would lose the rebind on the net thread and hang the test to
    // its time limit, so it waits a little for the port instead.
    auto took = std::make_shared<std::atomic<bool>>(true);
    core->after_rebind_close_for_test = [holder, addr, took] {
      for (int i = 0; i < 200; ++i) {
        asio::ip::udp::socket s(detail::net_context());
        asio::error_code ec;
        s.open(addr.protocol(), ec);
        if (!ec) s.bind(addr, ec);
        if (!ec) {
          holder->emplace(std::move(s));
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
      *took = false;
    };
    auto release_after = [holder](std::chrono::milliseconds d) -> asio::awaitable<void> {
      co_await testing::sleep_for(d);
      std::promise<void> released;
      detail::net_post([&] {
        holder->reset();
        released.set_value();
      });
      released.get_future().wait();
    };
    auto ex = co_await asio::this_coro::executor;

    // Held for 1.5 s: the second or third attempt succeeds.
    auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(ex, release_after(1500ms), asio::detached);
    auto rb = co_await server.ep.rebind();
    EXPECT_TRUE(*took) << "the closed socket's port did not come free";
    EXPECT_TRUE(rb) << (rb ? "" : rb.error().display());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
    EXPECT_EQ(*server.ep.local_address(), addr);

    // Held past the last attempt: the failure is reported, the endpoint keeps trying.
    asio::co_spawn(ex, release_after(std::chrono::seconds(detail::EndpointCore::kRebindAttempts) + 1500ms), asio::detached);
    auto failed = co_await server.ep.rebind();
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_EQ(failed.error().kind, NetError::Kind::Io);
    }
    core->after_rebind_close_for_test = nullptr;

    // Once the address is free again (2.5 s after the report) the endpoint has it back within a
    // second, and accepts a connection.
    co_await testing::sleep_for(4000ms);
    auto client = *Endpoint::bind(loopback(), std::nullopt);
    auto cfg = *client_crypto_config(identity_a(), kAlpnSession);
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await within(10000ms, server.ep.accept() && client.connect(addr, cfg));
    EXPECT_TRUE(r);
    if (r) {
      auto& [in, out] = *r;
      EXPECT_TRUE(in && out);
    }
  });
}

TEST(QuicEndpoint, BindingATakenAddressIsAnIoError) {
  auto server = make_server();
  auto again = Endpoint::bind(server.addr, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, NetError::Kind::Io);
  EXPECT_TRUE(again.error().display().starts_with("io: "));
}

TEST(ControlFrames, HelloAndControlsCrossAQuicStream) {
  run_async([]() -> asio::awaitable<void> {
    auto p = co_await testing::QuicPairMaker::make({});
    auto b = co_await p.client.open_bidi();
    EXPECT_TRUE(b);
    proto::v1::Control hello;
    hello.mutable_hello()->set_name("laptop");
    EXPECT_TRUE(co_await write_frame(b->send, hello));
    proto::v1::Control empty;
    EXPECT_TRUE(co_await write_frame(b->send, empty));
    EXPECT_TRUE(co_await write_frame(b->send, empty));
    EXPECT_TRUE(b->send.finish());
    auto sb = co_await p.server.accept_bidi();
    EXPECT_TRUE(sb);
    auto h = co_await read_hello(sb->recv);
    EXPECT_TRUE(h);
    if (h) {
      EXPECT_EQ(h->name(), "laptop");
    }
    auto c = co_await read_frame(sb->recv);
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_EQ(c->msg_case(), proto::v1::Control::MSG_NOT_SET);
    }
    auto not_hello = co_await read_hello(sb->recv);
    EXPECT_FALSE(not_hello);
    if (!not_hello) {
      EXPECT_EQ(not_hello.error().display(), "protocol violation: expected Hello");
    }
    auto end = co_await read_frame(sb->recv);
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_EQ(end.error().display(), "frame: stream closed");
    }
  });
}

TEST(ControlFrames, AResetStreamReadsAsAnIoFrameError) {
  run_async([]() -> asio::awaitable<void> {
    auto p = co_await testing::QuicPairMaker::make({});
    auto b = co_await p.client.open_bidi();
    std::array<std::byte, 2> half{std::byte{5}, std::byte{0}};
    EXPECT_TRUE(co_await b->send.write_all(half));
    auto sb = co_await p.server.accept_bidi();
    EXPECT_TRUE(b->send.reset(9));
    auto r = co_await read_frame(sb->recv);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().display(), "frame: io: stream reset by peer: error 9");
    }
  });
}

}  // namespace
}  // namespace cv::net
