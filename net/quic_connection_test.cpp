// The connection and the endpoint core over a link in memory instead of a socket: two endpoint
// cores whose datagrams a test can drop, reorder and count.
#include "net/quic_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "net/connection.hpp"
#include "net/quic_common.hpp"
#include "net/quic_endpoint.hpp"
#include "net/testing/transport_test_util.hpp"

namespace cv::net::detail {
namespace {

using namespace std::chrono_literals;
using testing::identity_a;
using testing::identity_b;
using testing::run_async;

struct LinkDatagram {
  std::vector<std::uint8_t> bytes;
  asio::ip::udp::endpoint from;
  std::size_t segment_size = 0;
  std::uint8_t ecn = 0;
};

// One end of the link. What it sends goes, through `shape`, into the other end's inbox.
class LinkPort final : public DatagramPort {
public:
  explicit LinkPort(asio::ip::udp::endpoint addr) : addr_(addr) {}
  SendOutcome try_send(const Transmit& t) override {
    if (closed_) return SendOutcome::Sent;
    ++sends;
    bytes_sent += t.contents.size();
    LinkDatagram d{std::vector<std::uint8_t>(t.contents.begin(), t.contents.end()), addr_, t.segment_size.value_or(0),
                   t.ecn.value_or(0)};
    if (shape && !shape(d)) return SendOutcome::Sent;  // lost on the way
    if (auto p = peer.lock()) p->deliver(std::move(d));
    return SendOutcome::Sent;
  }
  std::size_t try_recv_batch(std::span<std::uint8_t> buf, std::size_t slot_size, std::span<RecvMeta> metas) override {
    std::size_t n = 0;
    while (n < std::min(metas.size(), batch) && !inbox_.empty()) {
      auto d = std::move(inbox_.front());
      inbox_.pop_front();
      if (d.bytes.size() > slot_size) continue;
      std::copy(d.bytes.begin(), d.bytes.end(), buf.data() + n * slot_size);
      RecvMeta m;
      m.source = d.from;
      m.len = d.bytes.size();
      m.ecn = d.ecn;
      if (d.segment_size && d.segment_size < d.bytes.size()) m.segment_size = d.segment_size;
      metas[n++] = m;
    }
    empty_receives += n == 0;
    return n;
  }
  std::size_t receive_batch() const override { return batch; }
  void wait_readable(std::function<void()> h) override {
    reader_ = std::move(h);
    // As epoll's edge-triggered mode (asio's on Linux): datagrams already waiting wake nobody.
    if (!inbox_.empty() && !edge_triggered) wake();
  }
  void wait_writable(std::function<void()> h) override { asio::post(net_context(), std::move(h)); }
  void close() override {
    closed_ = true;
    // As a socket's cancelled wait: the handler goes later, never inside the caller's close.
    if (reader_) asio::post(net_context(), [r = std::exchange(reader_, nullptr)] {});
  }
  void deliver(LinkDatagram d) {
    if (closed_) return;
    inbox_.push_back(std::move(d));
    wake();
  }

  std::weak_ptr<LinkPort> peer;
  // Returns false to lose the datagram; may change it or keep it back (see Reorder).
  std::function<bool(LinkDatagram&)> shape;
  std::size_t sends = 0;
  std::uint64_t bytes_sent = 0;
  // The most datagrams one receive returns, as a socket's system call (recvmmsg, or one at a time).
  std::size_t batch = SIZE_MAX;
  bool edge_triggered = false;
  std::size_t empty_receives = 0;
  std::size_t waiting() const { return inbox_.size(); }

private:
  void wake() {
    if (!reader_) return;
    asio::post(net_context(), [h = std::exchange(reader_, nullptr)] { h(); });
  }
  asio::ip::udp::endpoint addr_;
  std::deque<LinkDatagram> inbox_;
  std::function<void()> reader_;
  bool closed_ = false;
};

// Runs `f` on the net thread, which owns the ports and the cores, and returns its result. `f`
// captures only references and plain values: g++ 12 copies a lambda temporary inside a co_await
// expression bitwise and destroys it twice, which a shared_ptr capture does not survive.
template <class R, class F>
asio::awaitable<R> on_net(F f) {
  auto start = [f = std::move(f)](OpPtr<R> op) mutable { op->complete(f()); };
  return net_call<R>(std::move(start), [] { return R{}; });
}

asio::ip::udp::endpoint addr(unsigned short port) { return {asio::ip::make_address("10.0.0.1"), port}; }

struct Link {
  std::shared_ptr<LinkPort> client_port = std::make_shared<LinkPort>(addr(1000));
  std::shared_ptr<LinkPort> server_port = std::make_shared<LinkPort>(addr(2000));
  std::shared_ptr<EndpointCore> client, server;
  Link(TransportSettings ts, EndpointLimits limits = {}) {
    client_port->peer = server_port;
    server_port->peer = client_port;
    auto scfg = *server_crypto_config(identity_b());
    scfg.transport = ts;
    server = std::make_shared<EndpointCore>(server_port, addr(2000), scfg, limits);
    client = std::make_shared<EndpointCore>(client_port, addr(1000), std::nullopt, limits);
  }
  ~Link() {
    net_post([c = client, s = server] {
      c->handle_dropped();
      s->handle_dropped();
    });
  }
};

// One more connection over a link whose ends have started.
asio::awaitable<std::pair<Connection, Connection>> connect_over(Link& link, TransportSettings ts) {
  auto ccfg = *client_crypto_config(identity_a(), kAlpnSession);
  ccfg.transport = ts;
  using Dialled = std::expected<ConnPtr, NetError>;
  using Accepted = std::optional<ConnPtr>;
  auto accept = [s = link.server](OpPtr<Accepted> op) { s->accept(op); };
  auto dial = [c = link.client, ccfg](OpPtr<Dialled> op) { c->connect(addr(2000), ccfg, std::string(kServerName), op); };
  using namespace asio::experimental::awaitable_operators;
  auto [accepted, dialled] = co_await (net_call<Accepted>(accept, [] { return Accepted(); }) &&
                                      net_call<Dialled>(dial, [] { return Dialled(std::unexpected(NetError::tls("aborted"))); }));
  EXPECT_TRUE(accepted && *accepted);
  EXPECT_TRUE(dialled) << (dialled ? "" : dialled.error().display());
  if (!accepted || !*accepted || !dialled) throw std::runtime_error("no connection");
  co_return std::pair(Connection(*dialled), Connection(*accepted));
}

// Both ends of a connection over the link.
asio::awaitable<std::pair<Connection, Connection>> link_up(Link& link, TransportSettings ts) {
  net_post([c = link.client, s = link.server] {
    c->start();
    s->start();
  });
  co_return co_await connect_over(link, ts);
}

// From now on the client's datagrams are kept back, in the returned list, instead of sent.
asio::awaitable<std::shared_ptr<std::vector<LinkDatagram>>> hold_client_datagrams(Link& link) {
  auto held = std::make_shared<std::vector<LinkDatagram>>();
  co_await on_net<bool>([&link, &held] {
    link.client_port->shape = [held](LinkDatagram& d) {
      held->push_back(std::move(d));
      return false;
    };
    return true;
  });
  co_return held;
}

std::vector<std::uint8_t> payload(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  return v;
}

TransportSettings quick_settings() {
  TransportSettings ts;
  ts.idle_timeout = 10s;
  return ts;
}

TEST(QuicConnection, AStreamArrivesIntactOverALinkThatLosesAndReordersDatagrams) {
  struct Case {
    const char* name;
    int lose_every;     // 0: none
    bool swap_pairs;    // every second datagram overtakes the one before it
  };
  const Case cases[] = {{"clean", 0, false}, {"every 7th lost", 7, false}, {"pairs swapped", 0, true}, {"both", 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> asio::awaitable<void> {
      const auto ts = quick_settings();
      Link link(ts);
      // The handshake goes through untouched; the data then meets the link's faults.
      auto [client, server] = co_await link_up(link, ts);
      co_await on_net<bool>([&link, c] {
      for (auto& port : {link.client_port, link.server_port}) {
        auto held = std::make_shared<std::optional<LinkDatagram>>();
        auto count = std::make_shared<int>(0);
        std::weak_ptr<LinkPort> peer = port->peer;
        port->shape = [c, held, count, peer](LinkDatagram& d) {
          ++*count;
          if (c.lose_every && *count % c.lose_every == 0) return false;
          if (!c.swap_pairs) return true;
          if (!*held) {
            *held = std::move(d);
            // Sent on its own when nothing follows soon.
            asio::post(net_context(), [held, peer] {
              if (*held) {
                if (auto p = peer.lock()) p->deliver(std::move(**held));
                held->reset();
              }
            });
            return false;
          }
          auto first = std::move(**held);
          held->reset();
          if (auto p = peer.lock()) {
            p->deliver(std::move(d));
            p->deliver(std::move(first));
          }
          return false;
        };
      }
      return true;
      });
      const auto data = payload(3u << 20);
      auto out = co_await client.open_uni();
      EXPECT_TRUE(out);
      using namespace asio::experimental::awaitable_operators;
      auto send = [&]() -> asio::awaitable<bool> {
        auto w = co_await out->write_all(data);
        co_return w.has_value() && out->finish().has_value();
      };
      auto receive = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        auto in = co_await server.accept_uni();
        if (!in) co_return std::vector<std::uint8_t>{};
        auto body = co_await in->read_to_end(data.size() + 1);
        co_return body.value_or(std::vector<std::uint8_t>{});
      };
      auto [sent, got] = co_await (send() && receive());
      EXPECT_TRUE(sent);
      EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes";
      client.close(0, "done");
    });
  }
}

asio::awaitable<void> write_and_finish(SendStream out, std::vector<std::uint8_t> data, std::shared_ptr<bool> writing) {
  (void)co_await out.write_all(data);
  (void)out.finish();
  *writing = false;
}

// The receiver's credit comes back as its application reads, never sooner: with nothing read,
// the link carries little more than the stream's receive window.
TEST(QuicConnection, ASenderGetsNoMoreCreditThanTheReaderHasRead) {
  run_async([]() -> asio::awaitable<void> {
    auto ts = quick_settings();
    ts.stream_receive_window = 256u << 10;
    Link link(ts);
    auto [client, server] = co_await link_up(link, ts);
    const auto data = payload(4u << 20);
    auto out = co_await client.open_uni();
    EXPECT_TRUE(out);
    auto writing = std::make_shared<bool>(true);
    asio::co_spawn(co_await asio::this_coro::executor, write_and_finish(std::move(*out), data, writing), asio::detached);
    auto in = co_await server.accept_uni();
    EXPECT_TRUE(in);
    co_await testing::sleep_for(300ms);
    auto sent_so_far = [port = link.client_port.get()] { return port->bytes_sent; };
    const auto before = co_await on_net<std::uint64_t>(sent_so_far);
    EXPECT_TRUE(*writing);
    // The window, plus packet headers and whatever was lost and sent again (nothing here).
    EXPECT_LT(before, ts.stream_receive_window + 64u * 1024);
    EXPECT_GT(before, ts.stream_receive_window / 2);
    co_await testing::sleep_for(200ms);
    EXPECT_LT(co_await on_net<std::uint64_t>(sent_so_far) - before, 16u * 1024);  // no credit, no data
    auto body = co_await in->read_to_end(data.size() + 1);
    EXPECT_TRUE(body && *body == data);
    client.close(0, "done");
  });
}

// A receive of many packets that completes a read is acknowledged at once, not held for the
// application's answer: a bulk sender waits for that acknowledgement to send on, and a reader
// of bulk data has no answer to give.
TEST(QuicConnection, AManyPacketReceiveThatEndsAReadIsAcknowledgedWithoutWaitingForTheApplication) {
  run_async([]() -> asio::awaitable<void> {
    const auto ts = quick_settings();
    Link link(ts);
    auto [client, server] = co_await link_up(link, ts);
    auto out = co_await client.open_uni();
    EXPECT_TRUE(out);
    if (!out) co_return;
    EXPECT_TRUE(co_await out->write_all(testing::bytes_of("k")));
    auto in = co_await server.accept_uni();
    EXPECT_TRUE(in);
    if (!in) co_return;
    std::vector<std::uint8_t> first(1);
    EXPECT_TRUE(co_await in->read_exact(std::as_writable_bytes(std::span(first))));
    co_await testing::sleep_for(50ms);  // the acknowledgements of the start are through

    // The client's next packets are kept back, then arrive together while the reader waits.
    auto held = co_await hold_client_datagrams(link);
    const auto data = payload(16u << 10);
    EXPECT_TRUE(co_await out->write_all(data));
    // Until the client has sent what its window allows (counted on the net thread, which fills
    // the list); a busy machine only makes this take longer.
    auto count = [&held] {
      std::size_t n = 0;
      for (auto& d : *held) n += d.segment_size ? (d.bytes.size() + d.segment_size - 1) / d.segment_size : 1;
      return n;
    };
    std::size_t packets = 0;
    for (int i = 0; i < 2000 && packets <= 2; ++i) {
      co_await testing::sleep_for(10ms);
      packets = co_await on_net<std::size_t>(count);
    }
    EXPECT_GT(packets, 2u);
    // The read is waiting on the net thread before the packets arrive (it is started first).
    std::vector<std::uint8_t> got(data.size());
    auto deliver = [&link, &held] {
      link.client_port->shape = nullptr;
      const std::size_t sends = link.server_port->sends;
      for (auto& d : *held) link.server_port->deliver(std::move(d));
      return sends;
    };
    using namespace asio::experimental::awaitable_operators;
    auto [read, before] = co_await (in->read_exact(std::as_writable_bytes(std::span(got))) && on_net<std::size_t>(deliver));
    EXPECT_TRUE(read);
    EXPECT_EQ(got, data);
    // The pass that served the reader has ended; the reader has not read again.
    const auto after = co_await on_net<std::size_t>([&link] { return link.server_port->sends; });
    EXPECT_GT(after, before) << "the acknowledgement waits for an answer that does not come";
    client.close(0, "done");
  });
}

// Datagrams the core cannot place never reach a connection and get no answer.
TEST(QuicEndpointCore, DropsWhatIsNoQuicPacketOrForNoConnectionWithoutAnswering) {
  run_async([]() -> asio::awaitable<void> {
    Link link(quick_settings());
    net_post([s = link.server] { s->start(); });
    const std::vector<std::vector<std::uint8_t>> junk = {
        {},
        {0x00},
        std::vector<std::uint8_t>(1200, 0xff),                      // long header, unknown version
        [] {                                                        // short header for no connection
          std::vector<std::uint8_t> v(60, 0x11);
          v[0] = 0x40;
          return v;
        }(),
    };
    co_await on_net<bool>([&] {
      for (auto& j : junk) link.server_port->deliver(LinkDatagram{j, addr(1000)});
      return true;
    });
    co_await testing::sleep_for(100ms);
    EXPECT_EQ(co_await on_net<std::size_t>([p = link.server_port.get()] { return p->sends; }), 0u);
    auto count = [s = link.server](OpPtr<std::size_t> op) { op->complete(s->connection_count()); };
    EXPECT_EQ(co_await net_call<std::size_t>(count, [] { return std::size_t{0}; }), 0u);
  });
}

// A wake-up reads until a short batch has emptied the port, and asks no more of it: a port that
// returns one datagram a call is still read to its end, and one that batches is not asked again
// once a batch came back short. Under edge-triggered waits a datagram left behind would wait for
// the next arrival.
TEST(QuicEndpointCore, AWakeUpReadsTheWaitingDatagramsToTheEndWithoutAnEmptyReceive) {
  struct Case {
    const char* name;
    std::size_t batch;
    std::size_t empty_receives;
  };
  const Case cases[] = {{"sixteen a call", 16, 0}, {"one a call", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> asio::awaitable<void> {
      Link link(quick_settings());
      link.server_port->batch = c.batch;
      link.server_port->edge_triggered = true;
      net_post([s = link.server] { s->start(); });
      co_await testing::sleep_for(20ms);
      co_await on_net<bool>([&] {
        // Short-header packets for no connection: read and dropped without an answer.
        std::vector<std::uint8_t> junk(60, 0x11);
        junk[0] = 0x40;
        for (int i = 0; i < 40; ++i) link.server_port->deliver(LinkDatagram{junk, addr(1000)});
        return true;
      });
      co_await testing::sleep_for(100ms);
      EXPECT_EQ(co_await on_net<std::size_t>([p = link.server_port.get()] { return p->waiting(); }), 0u);
      EXPECT_EQ(co_await on_net<std::size_t>([p = link.server_port.get()] { return p->empty_receives; }), c.empty_receives);
      EXPECT_EQ(co_await on_net<std::size_t>([p = link.server_port.get()] { return p->sends; }), 0u);
    });
  }
}

// Receive offload joins packets by address, not by connection: when one datagram carries packets
// of two connections between the same two sockets, each packet reaches its own connection.
TEST(QuicEndpointCore, TheSegmentsOfOneDatagramEachReachTheirOwnConnection) {
  run_async([]() -> asio::awaitable<void> {
    const auto ts = quick_settings();
    Link link(ts);
    auto [client1, server1] = co_await link_up(link, ts);
    auto [client2, server2] = co_await connect_over(link, ts);
    co_await testing::sleep_for(100ms);  // the handshakes' last packets are through

    // From here the client's packets are kept back, then go as one datagram: a packet of each
    // connection, the longer one first, as offload would join them.
    auto held = co_await hold_client_datagrams(link);
    auto out1 = co_await client1.open_uni();
    auto out2 = co_await client2.open_uni();
    EXPECT_TRUE(out1 && out2);
    if (!out1 || !out2) co_return;
    EXPECT_TRUE(co_await out1->write_all(testing::bytes_of("first")));
    EXPECT_TRUE(co_await out2->write_all(testing::bytes_of("second")));
    co_await testing::sleep_for(50ms);
    const bool joined = co_await on_net<bool>([&link, &held] {
      // Nothing more from the client: what does not arrive in the joined datagram never does.
      link.client_port->shape = [](LinkDatagram&) { return false; };
      std::vector<LinkDatagram> firsts;
      for (auto& d : *held) {
        const bool short_header = !d.bytes.empty() && (d.bytes[0] & 0x80) == 0 && d.bytes.size() > 1 + kScidLen;
        if (!short_header) continue;
        auto same = std::find_if(firsts.begin(), firsts.end(), [&](const LinkDatagram& f) {
          return std::equal(f.bytes.begin() + 1, f.bytes.begin() + 1 + kScidLen, d.bytes.begin() + 1);
        });
        // The largest of a connection's packets is the one with the stream's data, not an acknowledgement.
        if (same == firsts.end()) {
          firsts.push_back(d);
        } else if (same->bytes.size() < d.bytes.size()) {
          *same = d;
        }
      }
      if (firsts.size() != 2) return false;
      if (firsts[0].bytes.size() < firsts[1].bytes.size()) std::swap(firsts[0], firsts[1]);
      LinkDatagram one{firsts[0].bytes, firsts[0].from, firsts[0].bytes.size()};
      one.bytes.insert(one.bytes.end(), firsts[1].bytes.begin(), firsts[1].bytes.end());
      link.server_port->deliver(std::move(one));
      return true;
    });
    EXPECT_TRUE(joined) << "not one packet from each connection among " << held->size();
    if (!joined) co_return;
    auto read_one = [](Connection& server, std::size_t len) -> asio::awaitable<std::string> {
      auto in = co_await server.accept_uni();
      if (!in) co_return std::string();
      std::string text(len, '\0');
      if (!co_await in->read_exact(std::as_writable_bytes(std::span(text.data(), text.size())))) co_return std::string();
      co_return text;
    };
    auto got1 = co_await testing::within(2000ms, read_one(server1, 5));
    auto got2 = co_await testing::within(2000ms, read_one(server2, 6));
    EXPECT_EQ(got1.value_or("(nothing)"), "first");
    EXPECT_EQ(got2.value_or("(nothing)"), "second");
    client1.close(0, "done");
    client2.close(0, "done");
  });
}

// Past the Retry threshold a client first proves its address; the connection still comes up.
TEST(QuicEndpointCore, AClientAskedForARetryTokenStillConnects) {
  run_async([]() -> asio::awaitable<void> {
    EndpointLimits limits;
    limits.retry_threshold = 0;
    const auto ts = quick_settings();
    Link link(ts, limits);
    auto initials = std::make_shared<std::size_t>(0);
    auto retries = std::make_shared<std::size_t>(0);
    link.client_port->shape = [initials](LinkDatagram& d) {
      *initials += (d.bytes[0] & 0xf0) == 0xc0;  // long header, Initial
      return true;
    };
    link.server_port->shape = [retries](LinkDatagram& d) {
      *retries += (d.bytes[0] & 0xf0) == 0xf0;  // long header, Retry
      return true;
    };
    auto [client, server] = co_await link_up(link, ts);
    EXPECT_EQ(co_await on_net<std::size_t>([r = retries.get()] { return *r; }), 1u);
    EXPECT_GE(co_await on_net<std::size_t>([n = initials.get()] { return *n; }), 2u);  // the first, and the one carrying the token
    auto bi = co_await client.open_bidi();
    EXPECT_TRUE(bi);
    EXPECT_TRUE(co_await bi->send.write_all(testing::bytes_of("ping")));
    (void)bi->send.finish();
    auto in = co_await server.accept_bidi();
    EXPECT_TRUE(in);
    auto got = co_await in->recv.read_to_end(16);
    EXPECT_TRUE(got && std::string(got->begin(), got->end()) == "ping");
    client.close(0, "done");
  });
}

}  // namespace
}  // namespace cv::net::detail
