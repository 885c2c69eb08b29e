// One behaviour suite run against the QUIC transport and the in-memory fake, so that engine
// tests on the fake stand for the real thing.
#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "net/testing/transport_test_util.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using testing::ConnPair;
using testing::run_async;
using testing::sleep_for;
using testing::within;

template <class Maker>
class TransportConformance : public ::testing::Test {
protected:
  asio::awaitable<ConnPair> pair(TransportSettings ts = {}) { co_return co_await Maker::make(ts); }
};

struct MakerNames {
  template <class T>
  static std::string GetName(int) {
    return T::name;
  }
};
using Makers = ::testing::Types<testing::QuicPairMaker, testing::FakePairMaker>;
TYPED_TEST_SUITE(TransportConformance, Makers, MakerNames);

asio::awaitable<std::string> read_all(RecvStream& r) {
  auto data = co_await r.read_to_end(1 << 20);
  EXPECT_TRUE(data) << (data ? "" : data.error().display());
  if (!data) co_return std::string();
  co_return std::string(data->begin(), data->end());
}

TYPED_TEST(TransportConformance, StreamIdsFollowQuicNumberingAndEachKeepsItsBytes) {
  run_async([&]() -> asio::awaitable<void> {
    auto p = co_await this->pair();
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await p.client.open_uni();
      EXPECT_TRUE(s);
      ids.push_back(s->id());
      EXPECT_TRUE(co_await s->write_all(testing::bytes_of("uni" + std::to_string(i))));
      EXPECT_TRUE(s->finish());
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 6, 10}));
    // Each stream keeps its own bytes in order; QUIC promises no order between streams, and a
    // delayed packet can let a later stream be accepted first.
    std::map<std::uint64_t, std::string> got_by_id;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await p.server.accept_uni();
      EXPECT_TRUE(r);
      if (!r) co_return;
      const auto id = r->id();
      got_by_id[id] = co_await read_all(*r);
    }
    EXPECT_EQ(got_by_id, (std::map<std::uint64_t, std::string>{{2, "uni0"}, {6, "uni1"}, {10, "uni2"}}));
    auto b = co_await p.client.open_bidi();
    EXPECT_TRUE(b);
    EXPECT_EQ(b->send.id(), 0u);
    EXPECT_TRUE(co_await b->send.write_all(testing::bytes_of("ping")));
    auto sb = co_await p.server.accept_bidi();
    EXPECT_TRUE(sb);
    EXPECT_EQ(sb->recv.id(), 0u);
    std::array<std::byte, 4> got{};
    EXPECT_TRUE(co_await sb->recv.read_exact(got));
    EXPECT_EQ(std::memcmp(got.data(), "ping", 4), 0);
    // The server's own streams carry server ids.
    auto su = co_await p.server.open_uni();
    EXPECT_TRUE(su);
    EXPECT_EQ(su->id(), 3u);
    auto sbi = co_await p.server.open_bidi();
    EXPECT_TRUE(sbi);
    EXPECT_EQ(sbi->send.id(), 1u);
  });
}

TYPED_TEST(TransportConformance, ExactReadsAcrossManyWritesThenEndOfData) {
  run_async([&]() -> asio::awaitable<void> {
    auto p = co_await this->pair();
    auto s = co_await p.client.open_uni();
    EXPECT_TRUE(s);
    std::vector<std::uint8_t> data(50'000);
    std::iota(data.begin(), data.end(), 0);
    // Odd-sized writes so frames and packets never line up with the reads.
    for (std::size_t off = 0; off < data.size(); off += 777) {
      auto n = std::min<std::size_t>(777, data.size() - off);
      EXPECT_TRUE(co_await s->write_all(std::span(data).subspan(off, n)));
    }
    EXPECT_TRUE(s->finish());
    auto r = co_await p.server.accept_uni();
    EXPECT_TRUE(r);
    std::vector<std::byte> got(data.size());
    for (std::size_t off = 0; off < got.size(); off += 4099) {
      auto n = std::min<std::size_t>(4099, got.size() - off);
      auto ok = co_await r->read_exact(std::span(got).subspan(off, n));
      EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
    }
    EXPECT_EQ(std::memcmp(got.data(), data.data(), data.size()), 0);
    std::array<std::byte, 8> more{};
    auto end = co_await r->async_read_some(more);
    EXPECT_TRUE(end);
    EXPECT_EQ(*end, 0u);
    // Reading past the end again still says "end", and an exact read there is an early eof.
    auto exact = co_await r->read_exact(more);
    EXPECT_FALSE(exact);
    EXPECT_EQ(exact.error().display(), "io: early eof");
  });
}

TYPED_TEST(TransportConformance, StopSendingFailsTheWriterWithTheCode) {
  run_async([&]() -> asio::awaitable<void> {
    auto p = co_await this->pair();
    auto s = co_await p.client.open_uni();
    EXPECT_TRUE(s);
    EXPECT_TRUE(co_await s->write_all(testing::bytes_of("x")));
    auto r = co_await p.server.accept_uni();
    EXPECT_TRUE(r);
    EXPECT_TRUE(r->stop(42));
    auto stopped = co_await s->stopped();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(*stopped, std::optional<std::uint64_t>(42));
    auto w = co_await s->write_all(testing::bytes_of("more"));
    EXPECT_FALSE(w);
    EXPECT_EQ(w.error().display(), "quic write: sending stopped by peer: error 42");
    std::array<std::byte, 4> buf{};
    auto rr = co_await r->async_read_some(buf);
    EXPECT_FALSE(rr);
  });
}

TYPED_TEST(TransportConformance, AReadLeftPendingByADestroyedContextNeitherRunsNorTakesTheData) {
  run_async([&]() -> asio::awaitable<void> {
    auto p = co_await this->pair();
    auto b = co_await p.client.open_bidi();
    EXPECT_TRUE(b);
    if (!b) co_return;
    EXPECT_TRUE(co_await b->send.write_all(testing::bytes_of("x")));
    auto sb = co_await p.server.accept_bidi();
    EXPECT_TRUE(sb);
    if (!sb) co_return;
    std::array<std::byte, 1> one{};
    EXPECT_TRUE(co_await sb->recv.read_exact(one));
    {
      // Another context starts a read and is destroyed while the read waits for data.
      auto other = std::make_unique<asio::io_context>();
      bool started = false;
      asio::co_spawn(
          *other,
          [&]() -> asio::awaitable<void> {
            std::array<std::byte, 16> buf{};
            started = true;
            (void)co_await sb->recv.async_read_some(buf);
            ADD_FAILURE() << "the read completed into a destroyed context";
          },
          asio::detached);
      other->poll();
      EXPECT_TRUE(started);
      co_await sleep_for(50ms);  // the read is now waiting in the transport
      other.reset();
    }
    // The data arriving now is for the next reader, not the abandoned one.
    EXPECT_TRUE(co_await b->send.write_all(testing::bytes_of("late")));
    std::array<std::byte, 4> got{};
    auto r = co_await within(5000ms, sb->recv.read_exact(got));
    EXPECT_TRUE(r && *r);
    EXPECT_EQ(std::memcmp(got.data(), "late", 4), 0);
  });
}

TYPED_TEST(TransportConformance, DroppingAnUnreadReceiveHalfStopsTheSenderWithZero) {
  run_async([&]() -> asio::awaitable<void> {
    auto p = co_await this->pair();
    auto s = co_await p.client.open_uni();
    EXPECT_TRUE(s);
    EXPECT_TRUE(co_await s->write_all(testing::bytes_of("kind")));
    {
      auto r = co_await p.server.accept_uni();
      EXPECT_TRUE(r);
    }
    auto stopped = co_await s->stopped();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(*stopped, std::optional<std::uint64_t>(0));
  });
}

TYPED_TEST(TransportConformance, ResetIsSeenByTheReaderWithTheCode) {
  run_async([&]() -> asio::awaitable<void> {
    auto p = co_await this->pair();
    auto b = co_await p.client.open_bidi();
    EXPECT_TRUE(b);
    EXPECT_TRUE(co_await b->send.write_all(testing::bytes_of("partial")));
    auto sb = co_await p.server.accept_bidi();
    EXPECT_TRUE(sb);
    std::array<std::byte, 7> got{};
    EXPECT_TRUE(co_await sb->recv.read_exact(got));
    EXPECT_TRUE(b->send.reset(7));
    std::array<std::byte, 1> one{};
    auto r = co_await sb->recv.read_exact(one);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().display(), "quic read: stream reset by peer: error 7");
    // The other direction of the same stream is unaffected.
    EXPECT_TRUE(co_await sb->send.write_all(testing::bytes_of("back")));
    EXPECT_TRUE(sb->send.finish());
    EXPECT_EQ(co_await read_all(b->recv), "back");
  });
}

TYPED_TEST(TransportConformance, DatagramsArriveWhole) {
  run_async([&]() -> asio::awaitable<void> {
    auto p = co_await this->pair();
    EXPECT_GE(p.client.max_datagram_size(), 1000u);
    std::vector<std::uint8_t> big(p.client.max_datagram_size() + 1, 1);
    EXPECT_FALSE(p.client.send_datagram(big));
    for (std::uint8_t i = 0; i < 5; ++i) {
      std::vector<std::uint8_t> d(100 + i, i);
      EXPECT_TRUE(p.client.send_datagram(d));
    }
    for (std::uint8_t i = 0; i < 5; ++i) {
      auto d = co_await within(5000ms, p.server.read_datagram());
      EXPECT_TRUE(d && *d);
      if (!d || !*d) co_return;
      EXPECT_EQ((*d)->size(), 100u + i);
      EXPECT_EQ((**d)[0], i);
    }
    if constexpr (std::is_same_v<TypeParam, testing::QuicPairMaker>) {
      // The sender counts what went out and has a round trip from the handshake.
      const auto st = p.client.path_stats();
      EXPECT_EQ(st.datagrams_sent, 5u);
      EXPECT_EQ(st.datagrams_lost, 0u);
      EXPECT_GT(st.smoothed_rtt_us, 0u);
      EXPECT_LT(st.smoothed_rtt_us, 1000000u);
    }
  });
}

TYPED_TEST(TransportConformance, AFullDatagramBufferDropsTheOldest) {
  run_async([&]() -> asio::awaitable<void> {
    TransportSettings ts;
    ts.datagram_receive_buffer = 64 * 1024;
    auto p = co_await this->pair(ts);
    constexpr std::uint32_t kCount = 400;  // 400 KB against a 64 KiB buffer nobody reads
    for (std::uint32_t i = 0; i < kCount; ++i) {
      std::vector<std::uint8_t> d(1000, 0);
      std::memcpy(d.data(), &i, sizeof(i));
      EXPECT_TRUE(p.client.send_datagram(d));
      if (i % 50 == 49) co_await sleep_for(5ms);  // leave the congestion window room
    }
    // A stream message after the datagrams: once it is in, the datagrams have had their chance.
    auto s = co_await p.client.open_uni();
    EXPECT_TRUE(co_await s->write_all(testing::bytes_of("end")));
    EXPECT_TRUE(s->finish());
    auto r = co_await p.server.accept_uni();
    EXPECT_EQ(co_await read_all(*r), "end");
    co_await sleep_for(200ms);
    std::vector<std::uint32_t> seen;
    for (;;) {
      auto d = co_await within(300ms, p.server.read_datagram());
      if (!d) break;
      EXPECT_TRUE(*d);
      std::uint32_t n;
      std::memcpy(&n, (*d)->data(), sizeof(n));
      seen.push_back(n);
    }
    EXPECT_FALSE(seen.empty());
    EXPECT_LE(seen.size() * 1000, ts.datagram_receive_buffer);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GT(seen.front(), 0u);  // the oldest went first
  });
}

TYPED_TEST(TransportConformance, CloseCodeAndReasonReachThePeer) {
  run_async([&]() -> asio::awaitable<void> {
    {
      auto p = co_await this->pair();
      p.server.close(1062, "unsupported alpn");
      auto here = co_await p.server.closed();
      EXPECT_EQ(here.kind, CloseCause::Kind::LocallyClosed);
      auto there = co_await within(5000ms, p.client.closed());
      EXPECT_TRUE(there);
      EXPECT_EQ(there->kind, CloseCause::Kind::ApplicationClosed);
      EXPECT_EQ(there->code, 1062u);
      EXPECT_EQ(there->reason, "unsupported alpn");
      EXPECT_EQ(there->display(), "closed by peer: unsupported alpn (code 1062)");
      EXPECT_TRUE(p.client.is_closed());
      // Everything on a closed connection fails at once.
      auto u = co_await p.client.open_uni();
      EXPECT_FALSE(u);
      EXPECT_EQ(u.error().kind, NetError::Kind::Connection);
      EXPECT_FALSE(p.client.send_datagram(std::vector<std::uint8_t>{1}));
    }
    {
      auto p = co_await this->pair();
      auto s = co_await p.server.open_bidi();
      EXPECT_TRUE(s);
      EXPECT_TRUE(co_await s->send.write_all(testing::bytes_of("hi")));
      auto c = co_await p.client.accept_bidi();
      EXPECT_TRUE(c);
      p.client.close(0, "heartbeat timeout");
      auto there = co_await within(5000ms, p.server.closed());
      EXPECT_TRUE(there);
      EXPECT_EQ(there->display(), "closed by peer: heartbeat timeout (code 0)");
      // A reader waiting on the lost connection learns why.
      std::array<std::byte, 1> b{};
      auto r = co_await s->recv.async_read_some(b);
      EXPECT_FALSE(r);
      EXPECT_EQ(r.error().display(), "connection lost");
    }
  });
}

TYPED_TEST(TransportConformance, DroppingTheLastHandleClosesWithCodeZero) {
  run_async([&]() -> asio::awaitable<void> {
    auto p = co_await this->pair();
    Connection server = p.server;
    p.client = Connection();
    auto there = co_await within(5000ms, server.closed());
    EXPECT_TRUE(there);
    if (!there) co_return;
    EXPECT_EQ(there->kind, CloseCause::Kind::ApplicationClosed);
    EXPECT_EQ(there->code, 0u);
    EXPECT_EQ(there->display(), "closed by peer: 0");
  });
}

TYPED_TEST(TransportConformance, OpenUniWaitsForThePeersStreamLimit) {
  run_async([&]() -> asio::awaitable<void> {
    TransportSettings ts;
    ts.max_uni_streams = 2;
    auto p = co_await this->pair(ts);
    auto a = co_await p.client.open_uni();
    auto b = co_await p.client.open_uni();
    EXPECT_TRUE(a && b);
    EXPECT_TRUE(co_await a->write_all(testing::bytes_of("a")));
    EXPECT_TRUE(co_await b->write_all(testing::bytes_of("b")));
    auto blocked = co_await within(300ms, p.client.open_uni());
    EXPECT_FALSE(blocked) << "a third stream opened beyond the limit";
    // The peer takes the first stream and it ends: a slot comes back.
    EXPECT_TRUE(a->finish());
    auto ra = co_await p.server.accept_uni();
    EXPECT_EQ(co_await read_all(*ra), "a");
    auto c = co_await within(5000ms, p.client.open_uni());
    EXPECT_TRUE(c && *c);
  });
}

TYPED_TEST(TransportConformance, IdleConnectionTimesOutWithoutKeepAlive) {
  run_async([&]() -> asio::awaitable<void> {
    TransportSettings ts;
    ts.idle_timeout = 600ms;
    ts.keep_alive = 0ms;
    auto p = co_await this->pair(ts);
    auto cause = co_await within(10000ms, p.client.closed());
    EXPECT_TRUE(cause);
    EXPECT_EQ(cause->kind, CloseCause::Kind::TimedOut);
    EXPECT_EQ(cause->display(), "timed out");
  });
}

TYPED_TEST(TransportConformance, KeepAliveHoldsAnIdleConnectionOpenUntilThePeerGoesSilent) {
  run_async([&]() -> asio::awaitable<void> {
    TransportSettings ts;
    ts.idle_timeout = 600ms;
    ts.keep_alive = 150ms;
    auto p = co_await this->pair(ts);
    co_await sleep_for(1500ms);  // well past the idle timeout
    EXPECT_FALSE(p.client.is_closed());
    auto s = co_await p.client.open_uni();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_TRUE(co_await s->write_all(testing::bytes_of("alive")));
    EXPECT_TRUE(s->finish());
    auto r = co_await p.server.accept_uni();
    EXPECT_TRUE(r);
    if (!r) co_return;
    EXPECT_EQ(co_await read_all(*r), "alive");
    // The peer goes away: keep-alives go unanswered and the idle timeout ends it.
    p.silence_server(true);
    auto cause = co_await within(10000ms, p.client.closed());
    EXPECT_TRUE(cause);
    EXPECT_EQ(cause->kind, CloseCause::Kind::TimedOut);
  });
}

// A stream that ends early frees its slot too: the receiver stops it (and the sender's side
// answers with a reset), or the sender resets it.
TYPED_TEST(TransportConformance, AUniStreamStoppedOrResetGivesItsSlotBack) {
  run_async([&]() -> asio::awaitable<void> {
    TransportSettings ts;
    ts.max_uni_streams = 1;
    auto p = co_await this->pair(ts);
    auto a = co_await p.client.open_uni();
    EXPECT_TRUE(a && co_await (*a).write_all(testing::bytes_of("never finished")));
    {
      auto ra = co_await p.server.accept_uni();
      EXPECT_TRUE(ra);
      EXPECT_TRUE(ra && ra->stop(3));
    }
    auto stopped = co_await a->stopped();
    EXPECT_TRUE(stopped && *stopped == std::optional<std::uint64_t>(3));
    // Waits for the slot (a slot that never comes back fails the test by its time limit).
    auto b = co_await p.client.open_uni();
    EXPECT_TRUE(b);
    if (!b) co_return;
    auto& sb = *b;
    EXPECT_TRUE(co_await sb.write_all(testing::bytes_of("cut")));
    auto rb = co_await p.server.accept_uni();
    EXPECT_TRUE(rb);
    std::array<std::byte, 3> got{};
    EXPECT_TRUE(rb && co_await rb->read_exact(got));
    EXPECT_TRUE(sb.reset(9));
    std::array<std::byte, 1> one{};
    auto r = co_await rb->read_exact(one);
    EXPECT_FALSE(r);
    auto c = co_await p.client.open_uni();
    EXPECT_TRUE(c);
  });
}

TYPED_TEST(TransportConformance, AThousandSequentialUniStreamsOnOneConnection) {
  run_async([&]() -> asio::awaitable<void> {
    auto p = co_await this->pair();
    constexpr std::uint32_t kStreams = 1000;  // far beyond the initial limit of 256
    auto receiver = [&]() -> asio::awaitable<std::uint32_t> {
      std::uint32_t ok = 0;
      for (std::uint32_t i = 0; i < kStreams; ++i) {
        auto r = co_await p.server.accept_uni();
        if (!r) break;
        std::array<std::byte, 4> b{};
        if (!co_await r->read_exact(b)) break;
        std::uint32_t n;
        std::memcpy(&n, b.data(), 4);
        ok += n == i;
      }
      co_return ok;
    };
    auto sender = [&]() -> asio::awaitable<void> {
      for (std::uint32_t i = 0; i < kStreams; ++i) {
        auto s = co_await p.client.open_uni();
        EXPECT_TRUE(s);
        if (!s) co_return;
        EXPECT_TRUE(co_await s->write_all(std::as_bytes(std::span(&i, 1))));
        EXPECT_TRUE(s->finish());
      }
    };
    using namespace asio::experimental::awaitable_operators;
    auto ok = co_await (receiver() && sender());
    EXPECT_EQ(ok, kStreams);
  });
}

TYPED_TEST(TransportConformance, AWriterAheadOfTheReaderIsHeldBackUntilTheDataIsRead) {
  run_async([&]() -> asio::awaitable<void> {
    TransportSettings ts;
    ts.stream_receive_window = 64 * 1024;
    ts.receive_window = 128 * 1024;
    auto p = co_await this->pair(ts);
    constexpr std::size_t kTotal = 8u << 20;
    std::vector<std::uint8_t> data(kTotal);
    for (std::size_t i = 0; i < kTotal; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
    auto s = co_await p.client.open_uni();
    EXPECT_TRUE(s);
    if (!s) co_return;
    std::size_t written = 0;
    bool writer_done = false;
    auto writer = [&]() -> asio::awaitable<void> {
      auto rest = std::as_bytes(std::span(data));
      while (!rest.empty()) {
        auto n = co_await s->async_write_some(rest);
        EXPECT_TRUE(n);
        if (!n) break;
        written += *n;
        rest = rest.subspan(*n);
      }
      EXPECT_TRUE(s->finish());
      writer_done = true;
    };
    auto reader = [&]() -> asio::awaitable<void> {
      auto r = co_await p.server.accept_uni();
      EXPECT_TRUE(r);
      if (!r) co_return;
      // Nothing is read until the writer has stopped making progress.
      std::size_t last = 0;
      for (int quiet = 0, round = 0; quiet < 4 && round < 200 && !writer_done; ++round) {
        co_await sleep_for(50ms);
        quiet = (written > 0 && written == last) ? quiet + 1 : 0;
        last = written;
      }
      EXPECT_FALSE(writer_done) << "everything was accepted while nothing was read";
      EXPECT_LT(written, kTotal / 2);
      std::vector<std::uint8_t> got(kTotal);
      auto rd = co_await r->read_exact(std::as_writable_bytes(std::span(got)));
      EXPECT_TRUE(rd) << (rd ? "" : rd.error().display());
      EXPECT_TRUE(got == data);
      std::array<std::byte, 1> more{};
      auto end = co_await r->async_read_some(more);
      EXPECT_TRUE(end && *end == 0);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (writer() && reader());
    EXPECT_EQ(written, kTotal);
  });
}

// Full reads far larger than both windows, on several streams at once: what is in a waiting
// reader's buffer is the application's, so the peer may go on sending while the reads fill. Each
// read ends with its whole buffer, or with what came before the end.
TYPED_TEST(TransportConformance, FullReadsLargerThanTheWindowsFillOnSeveralStreamsAtOnce) {
  run_async([&]() -> asio::awaitable<void> {
    TransportSettings ts;
    ts.stream_receive_window = 64 * 1024;
    ts.receive_window = 96 * 1024;
    auto p = co_await this->pair(ts);
    constexpr std::size_t kStreams = 3, kLen = 1u << 20, kBuf = 300'000;
    auto pattern = [](std::size_t stream, std::size_t i) { return static_cast<std::uint8_t>(i * 13 + i / 977 + stream); };
    auto writer = [&](std::size_t k) -> asio::awaitable<void> {
      auto s = co_await p.client.open_uni();
      EXPECT_TRUE(s);
      if (!s) co_return;
      std::vector<std::uint8_t> data(kLen);
      for (std::size_t i = 0; i < kLen; ++i) data[i] = pattern(k, i);
      data[0] = static_cast<std::uint8_t>(k);  // tells the reader which stream this is
      EXPECT_TRUE(co_await s->write_all(data));
      EXPECT_TRUE(s->finish());
    };
    auto reader = [&](RecvStream r) -> asio::awaitable<void> {
      std::vector<std::uint8_t> got;
      std::vector<std::byte> buf(kBuf);
      std::vector<std::size_t> sizes;
      for (;;) {
        auto n = co_await r.async_read_full(buf);
        EXPECT_TRUE(n) << (n ? "" : n.error().display());
        if (!n || *n == 0) break;
        sizes.push_back(*n);
        auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
        got.insert(got.end(), b, b + *n);
      }
      // Three whole buffers, then the rest before the end.
      EXPECT_EQ(sizes, (std::vector<std::size_t>{kBuf, kBuf, kBuf, kLen - 3 * kBuf}));
      EXPECT_EQ(got.size(), kLen);
      if (got.size() != kLen) co_return;
      const std::size_t k = got[0];
      std::size_t bad = 0;
      for (std::size_t i = 1; i < kLen; ++i) bad += got[i] != pattern(k, i);
      EXPECT_EQ(bad, 0u) << "stream " << k;
    };
    // Each stream is read as soon as it is accepted: the first ones may hold all of the
    // connection's credit until they are read.
    std::size_t finished = 0;
    auto read_one = [&](RecvStream r) -> asio::awaitable<void> {
      co_await reader(std::move(r));
      ++finished;
    };
    auto readers = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (std::size_t k = 0; k < kStreams; ++k) {
        auto r = co_await p.server.accept_uni();
        EXPECT_TRUE(r);
        if (!r) co_return;
        asio::co_spawn(ex, read_one(std::move(*r)), asio::detached);
      }
      while (finished < kStreams) co_await sleep_for(5ms);
    };
    auto writers = [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await (writer(0) && writer(1) && writer(2));
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (writers() && readers());
  });
}

// A reset ends a full read that is still filling, with the stream's error.
TYPED_TEST(TransportConformance, AFullReadStillFillingEndsAtAReset) {
  run_async([&]() -> asio::awaitable<void> {
    auto p = co_await this->pair();
    auto b = co_await p.client.open_bidi();
    EXPECT_TRUE(b);
    if (!b) co_return;
    EXPECT_TRUE(co_await b->send.write_all(testing::bytes_of("partial")));
    auto sb = co_await p.server.accept_bidi();
    EXPECT_TRUE(sb);
    if (!sb) co_return;
    std::vector<std::byte> buf(1000);
    auto reset_later = [&]() -> asio::awaitable<void> {
      co_await sleep_for(20ms);
      EXPECT_TRUE(b->send.reset(9));
    };
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (sb->recv.async_read_full(buf) && reset_later());
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().display().find("reset by peer: error 9"), std::string::npos) << r.error().display();
    }
    // The other direction keeps working, and a full read there ends at its end.
    EXPECT_TRUE(co_await sb->send.write_all(testing::bytes_of("back")));
    EXPECT_TRUE(sb->send.finish());
    auto n = co_await b->recv.async_read_full(buf);
    EXPECT_TRUE(n);
    EXPECT_EQ(n.value_or(0), 4u);
    EXPECT_EQ(std::memcmp(buf.data(), "back", 4), 0);
  });
}

TYPED_TEST(TransportConformance, HundredMebibytesOnOneStream) {
  run_async([&]() -> asio::awaitable<void> {
    auto p = co_await this->pair();
    constexpr std::size_t kTotal = 100u << 20;
    auto s = co_await p.client.open_uni();
    EXPECT_TRUE(s);
    auto sender = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> chunk(256 * 1024);
      for (std::size_t off = 0; off < kTotal; off += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<std::uint8_t>((off + i) / 4096);
        auto w = co_await s->write_all(chunk);
        EXPECT_TRUE(w);
        if (!w) co_return;
      }
      EXPECT_TRUE(s->finish());
    };
    auto receiver = [&]() -> asio::awaitable<std::size_t> {
      auto r = co_await p.server.accept_uni();
      if (!r) co_return 0;
      std::vector<std::byte> buf(1 << 20);
      std::size_t total = 0, bad = 0;
      for (;;) {
        auto n = co_await r->async_read_some(buf);
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) {
          std::size_t off = total + i;
          if (off % 4096 == 0) bad += static_cast<std::uint8_t>(buf[i]) != static_cast<std::uint8_t>(off / 4096);
        }
        total += *n;
      }
      EXPECT_EQ(bad, 0u);
      co_return total;
    };
    using namespace asio::experimental::awaitable_operators;
    auto total = co_await (sender() && receiver());
    EXPECT_EQ(total, kTotal);
  }, std::chrono::seconds(100));
}

// A writer that lends its buffers instead of having them copied: the peer reads exactly what was
// lent, across partial acceptances by a small send window, and every buffer is let go by the
// time the peer has acknowledged all of it.
TYPED_TEST(TransportConformance, LentBuffersArriveIntactAndAreLetGoOnceThePeerHasThem) {
  run_async([&]() -> asio::awaitable<void> {
    TransportSettings ts;
    ts.send_window = 256 * 1024;
    auto p = co_await this->pair(ts);
    constexpr std::size_t kBuffers = 8, kLen = 300'000;
    auto s = co_await p.client.open_uni();
    EXPECT_TRUE(s);
    if (!s) co_return;
    std::vector<std::weak_ptr<const void>> lent;
    auto sender = [&]() -> asio::awaitable<void> {
      for (std::size_t k = 0; k < kBuffers; ++k) {
        auto buf = std::make_shared<std::vector<std::byte>>(kLen);
        for (std::size_t i = 0; i < kLen; ++i) (*buf)[i] = static_cast<std::byte>((k * kLen + i) * 7 / 5);
        lent.push_back(buf);
        std::span<const std::byte> rest(*buf);
        while (!rest.empty()) {
          auto keep = std::shared_ptr<const void>(buf);
          auto n = co_await s->async_write_some(rest, std::move(keep));
          EXPECT_TRUE(n);
          if (!n) co_return;
          rest = rest.subspan(*n);
        }
      }
      EXPECT_TRUE(s->finish());
      EXPECT_TRUE(co_await s->stopped());
    };
    auto receiver = [&]() -> asio::awaitable<std::size_t> {
      auto r = co_await p.server.accept_uni();
      if (!r) co_return 0;
      std::vector<std::byte> buf(100'000);
      std::size_t total = 0, bad = 0;
      for (;;) {
        auto n = co_await r->async_read_some(buf);
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) bad += buf[i] != static_cast<std::byte>((total + i) * 7 / 5);
        total += *n;
      }
      EXPECT_EQ(bad, 0u);
      co_return total;
    };
    using namespace asio::experimental::awaitable_operators;
    auto total = co_await (sender() && receiver());
    EXPECT_EQ(total, kBuffers * kLen);
    std::size_t held = 0;
    for (const auto& w : lent) held += !w.expired();
    EXPECT_EQ(held, 0u);
  });
}

}  // namespace
}  // namespace cv::net
