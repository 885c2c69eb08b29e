// Focus mode sends every picture on a unidirectional stream of its own: 216,000 streams an hour
// on one connection. What either end keeps per stream must follow the streams in use, and the
// receiver must keep extending the sender's stream limit, or the video stalls after 256 pictures.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "net/quic_endpoint.hpp"
#include "net/testing/transport_test_util.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes in use, without the freed blocks it holds in
// quarantine (g++ 12 does not ship the header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using testing::identity_a;
using testing::identity_b;
using testing::loopback;
using testing::run_async;
using testing::sleep_for;
using Tables = detail::EndpointCore::StreamTables;

#if defined(__SANITIZE_ADDRESS__)
// The same paths, checked for memory faults; the full count is the plain build's.
constexpr int kStreams = 40'000;
std::size_t heap_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
constexpr int kStreams = 216'000;  // an hour of pictures at 60 a second
std::size_t heap_in_use() { return mallinfo2().uordblks; }
#endif
// What the heap of both ends may differ by between the end of the warm-up and the end of the
// run, whatever the number of streams between: buffers and tables that settled at another size.
// Anything kept per stream shows far above it: 16 bytes a stream are 576 KB over the sanitizer's
// 36,000 streams, 3.1 MB over the plain build's 194,400.
constexpr std::ptrdiff_t kHeapSlack = 192 * 1024;

asio::awaitable<Tables> tables(const Endpoint& ep) {
  auto start = [core = ep.core()](detail::OpPtr<Tables> op) { op->complete(core->stream_tables()); };
  co_return co_await detail::net_call<Tables>(std::move(start), [] { return Tables{}; });
}

struct Churn {
  int opened = 0;
  int received = 0;
  int failed = 0;
  std::size_t bytes = 0;
};

asio::awaitable<void> read_one(RecvStream r, std::shared_ptr<Churn> c) {
  auto body = co_await r.read_to_end(1024);
  if (body) {
    ++c->received;
    c->bytes += body->size();
  } else {
    ++c->failed;
  }
}

asio::awaitable<void> accept_all(Connection conn, std::shared_ptr<Churn> c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn.accept_uni();
    if (!s) co_return;
    asio::co_spawn(ex, read_one(std::move(*s), c), asio::detached);
  }
}

// One of several senders: a stream each time, a few bytes, finished, dropped.
asio::awaitable<void> send_some(Connection conn, std::shared_ptr<Churn> c, int total) {
  static constexpr std::uint8_t picture[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  while (c->opened < total && c->failed == 0) {
    ++c->opened;
    auto s = co_await conn.open_uni();
    if (!s) {
      ++c->failed;
      co_return;
    }
    if (!co_await s->write_all(std::span<const std::uint8_t>(picture)) || !s->finish()) ++c->failed;
  }
}

// Sends streams until `target` have been opened in all, then waits until the receiver has read
// them all and both ends have let go of them.
asio::awaitable<bool> churn_until(int target, const Connection& out, const Connection& in, std::shared_ptr<Churn> c, int senders,
                                  const Endpoint& server, const Endpoint& client, Tables& worst_server, Tables& worst_client) {
  auto ex = co_await asio::this_coro::executor;
  auto note = [](Tables& worst, const Tables& t) {
    worst.streams = std::max(worst.streams, t.streams);
    worst.send_queue = std::max(worst.send_queue, t.send_queue);
    worst.unaccepted = std::max(worst.unaccepted, t.unaccepted);
    worst.window_waiters = std::max(worst.window_waiters, t.window_waiters);
    worst.waiting_ops = std::max(worst.waiting_ops, t.waiting_ops);
  };
  for (int i = 0; i < senders; ++i) asio::co_spawn(ex, send_some(out, c, target), asio::detached);
  int samples = 0;
  while (c->received < target && c->failed == 0 && !out.is_closed() && !in.is_closed()) {
    co_await sleep_for(5ms);
    if (++samples % 50 == 0) {
      note(worst_server, co_await tables(server));
      note(worst_client, co_await tables(client));
    }
  }
  if (c->received != target) co_return false;
  // The last acknowledgements, and the receiver's last handles going away.
  for (int i = 0; i < 400; ++i) {
    auto ts = co_await tables(server), tc = co_await tables(client);
    if (ts.streams == 0 && tc.streams == 0 && tc.send_queue == 0) co_return true;
    co_await sleep_for(5ms);
  }
  co_return true;  // what is left is judged by the caller
}

TEST(QuicStreamChurn, AnHourOfPictureStreamsKeepsBothEndsBoundedAndTheLimitMoving) {
  constexpr int kWarmup = kStreams / 10;
  constexpr int kSenders = 24;
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = *Endpoint::bind(loopback(), *server_crypto_config(identity_b()));
    auto client = *Endpoint::bind(loopback(), std::nullopt);
    auto ccfg = *client_crypto_config(identity_a(), kAlpnSession);
    using namespace asio::experimental::awaitable_operators;
    auto [in, out] = co_await (server.accept() && client.connect(*server.local_address(), ccfg));
    EXPECT_TRUE(in && out);
    if (!in || !out) co_return;
    auto churn = std::make_shared<Churn>();
    asio::co_spawn(ex, accept_all(*in, churn), asio::detached);

    Tables worst_server, worst_client;
    // A first share grows what grows once (buffers, the library's tables), then the heap is
    // read with nothing in flight, and again after the rest.
    EXPECT_TRUE(co_await churn_until(kWarmup, *out, *in, churn, kSenders, server, client, worst_server, worst_client));
    const std::size_t heap_warm = heap_in_use();
    EXPECT_TRUE(co_await churn_until(kStreams, *out, *in, churn, kSenders, server, client, worst_server, worst_client));
    const std::size_t heap_end = heap_in_use();
    EXPECT_EQ(churn->failed, 0);
    EXPECT_EQ(churn->received, kStreams);
    EXPECT_EQ(churn->bytes, std::size_t{16} * kStreams);
    const Tables end_server = co_await tables(server), end_client = co_await tables(client);

    // While they ran: never more than the streams in flight (the 256 the receiver allows at a
    // time, the senders' pending opens).
    EXPECT_LE(worst_server.streams, 256u + kSenders);
    EXPECT_LE(worst_client.streams, 256u + kSenders);
    EXPECT_LE(worst_server.unaccepted, 256u);
    EXPECT_LE(worst_client.send_queue, 256u + kSenders);
    EXPECT_LE(worst_client.waiting_ops, std::size_t{kSenders});
    EXPECT_LE(worst_client.window_waiters, std::size_t{kSenders});
    // Once done: nothing.
    EXPECT_EQ(end_server.streams, 0u);
    EXPECT_EQ(end_client.streams, 0u);
    EXPECT_EQ(end_server.unaccepted, 0u);
    EXPECT_EQ(end_client.send_queue, 0u);
    EXPECT_EQ(end_client.window_waiters, 0u);
    EXPECT_EQ(end_client.waiting_ops, 0u);
    // The receiver gave every slot back: the sender was allowed all of its streams and more.
    EXPECT_GE(end_client.uni_streams_allowed, std::uint64_t{kStreams});

    // Nothing kept per closed stream, by us or by the QUIC library (ngtcp2 0.12.1 as Debian
    // ships it kept 176 bytes of every stream the peer opened until the connection ended).
    const auto growth = static_cast<std::ptrdiff_t>(heap_end) - static_cast<std::ptrdiff_t>(heap_warm);
    std::printf("heap in use after %d streams: %zu bytes, after %d: %zu (%+td)\n", kWarmup, heap_warm, kStreams,
                heap_end, growth);
    EXPECT_LT(growth, kHeapSlack);
    out->close(0, "done");
  }, 280s);
}

}  // namespace
}  // namespace cv::net
