// Focus mode sends every picture on a unidirectional stream of its own: 60 a second is 216,000
// an hour on one connection. This opens and closes that many streams on one loopback connection
// and prints the rate, and what the heap and the resident set keep per 10,000 closed streams
// (measured after a warm-up, so that what grows once has grown).
//
// usage: cv_stream_churn_bench [STREAMS [BYTES]]   (defaults 200000 and 16)
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "net/quic_endpoint.hpp"
#include "net/tls.hpp"
#include "net/testing/transport_test_util.hpp"

namespace {

using namespace cv::net;
using Clock = std::chrono::steady_clock;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

std::size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * 4096;
}

struct Counts {
  int received = 0;
  std::size_t bytes = 0;
};

asio::awaitable<void> read_one(RecvStream r, Counts* c, std::size_t limit) {
  if (auto body = co_await r.read_to_end(limit)) {
    ++c->received;
    c->bytes += body->size();
  }
}

asio::awaitable<void> accept_all(Connection conn, Counts* c, std::size_t limit) {
  for (;;) {
    auto s = co_await conn.accept_uni();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, read_one(std::move(*s), c, limit), asio::detached);
  }
}

asio::awaitable<void> wait_for(Counts* c, int n, const Connection& out) {
  auto ex = co_await asio::this_coro::executor;
  while (c->received < n && !out.is_closed()) co_await asio::steady_timer(ex, std::chrono::milliseconds(1)).async_wait(asio::use_awaitable);
}

asio::awaitable<void> churn(int streams, std::size_t bytes) {
  using namespace asio::experimental::awaitable_operators;
  auto server = *Endpoint::bind(cv::net::testing::loopback(), *server_crypto_config(cv::net::testing::identity_b()));
  auto client = *Endpoint::bind(cv::net::testing::loopback(), std::nullopt);
  auto ccfg = *client_crypto_config(cv::net::testing::identity_a(), kAlpnSession);
  auto [in, out] = co_await (server.accept() && client.connect(*server.local_address(), ccfg));
  if (!in || !out) {
    fmt::print("connect failed\n");
    co_return;
  }
  Counts counts;
  asio::co_spawn(co_await asio::this_coro::executor, accept_all(*in, &counts, bytes + 1), asio::detached);
  const std::vector<std::uint8_t> picture(bytes, 0x5a);
  const int warm = streams / 10;
  std::size_t warm_heap = 0, warm_rss = 0;
  const auto start = Clock::now();
  auto warm_at = start;
  for (int i = 0; i < streams; ++i) {
    auto s = co_await out->open_uni();
    if (!s) {
      fmt::print("stream {}: {}\n", i, s.error().display());
      co_return;
    }
    if (auto w = co_await s->write_all(picture); !w) {
      fmt::print("stream {}: {}\n", i, w.error().display());
      co_return;
    }
    (void)s->finish();
    if (i + 1 == warm) {
      co_await wait_for(&counts, warm, *out);
      warm_heap = heap_in_use();
      warm_rss = rss_bytes();
      warm_at = Clock::now();
    }
  }
  co_await wait_for(&counts, streams, *out);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double after_warm = std::chrono::duration<double>(Clock::now() - warm_at).count();
  const auto end_heap = heap_in_use(), end_rss = rss_bytes();
  const double per10k = 10'000.0 / (streams - warm);
  fmt::print("{} streams of {} bytes in {:.2f} s: {:.0f} streams/s, {:.1f} MB/s ({} received)\n", streams, bytes, secs,
             streams / secs, static_cast<double>(counts.bytes) / secs / 1e6, counts.received);
  fmt::print("after {} streams: heap {} bytes, RSS {} bytes; after {}: heap {} bytes, RSS {} bytes\n", warm, warm_heap,
             warm_rss, streams, end_heap, end_rss);
  fmt::print("kept per 10,000 closed streams: heap {:.0f} bytes, RSS {:.0f} bytes ({:.1f} s for the last {})\n",
             (static_cast<double>(end_heap) - static_cast<double>(warm_heap)) * per10k,
             (static_cast<double>(end_rss) - static_cast<double>(warm_rss)) * per10k, after_warm, streams - warm);
  out->close(0, "done");
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 200'000;
  const std::size_t bytes = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 16;
  if (streams < 10 || bytes == 0) {
    std::fprintf(stderr, "usage: cv_stream_churn_bench [STREAMS>=10 [BYTES>0]]\n");
    return 2;
  }
  asio::io_context ctx;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await churn(streams, bytes);
    ctx.stop();
  }, asio::detached);
  ctx.run_for(std::chrono::minutes(30));
  return 0;
}
