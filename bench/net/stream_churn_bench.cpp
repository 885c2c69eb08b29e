// Focus mode sends every picture on a unidirectional stream of its own: 60 a second is 216,000
// an hour on one connection. This sends pictures at that pace over one loopback connection and
// prints the throughput, the resident set at the start and at the end, and what the process
// keeps per 10,000 closed streams (counted from the end of the first second, so that what grows
// once has grown).
//
// usage: cv_stream_churn_bench [--seconds S] [--rate PICTURES_PER_SECOND] [--bytes PICTURE_BYTES]
//        (defaults 60 s, 60 pictures a second, 50,000 bytes)
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/tls.hpp"
#include "net/testing/transport_test_util.hpp"
#include "net/transport.hpp"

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

struct Options {
  double seconds = 60;
  double rate = 60;
  std::size_t bytes = 50'000;
};

struct Counts {
  int sent = 0;
  int received = 0;
  int failed = 0;
  int in_flight = 0;  // opened and not yet read to the end by the receiver
  int max_in_flight = 0;
  std::size_t bytes = 0;
};

asio::awaitable<void> read_one(RecvStream r, std::shared_ptr<Counts> c, std::size_t limit) {
  if (auto body = co_await r.read_to_end(limit)) {
    ++c->received;
    c->bytes += body->size();
  } else {
    ++c->failed;
  }
  --c->in_flight;
}

asio::awaitable<void> accept_all(Connection conn, std::shared_ptr<Counts> c, std::size_t limit) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn.accept_uni();
    if (!s) co_return;
    asio::co_spawn(ex, read_one(std::move(*s), c, limit), asio::detached);
  }
}

asio::awaitable<void> send_picture(Connection conn, std::shared_ptr<Counts> c, std::shared_ptr<const std::vector<std::uint8_t>> picture) {
  ++c->in_flight;
  c->max_in_flight = std::max(c->max_in_flight, c->in_flight);
  auto s = co_await conn.open_uni();
  if (!s) {
    ++c->failed;
    --c->in_flight;
    co_return;
  }
  // A picture that fails here is counted by the receiver, whose read fails too.
  if (auto w = co_await s->write_all(*picture); !w || !s->finish()) ++c->failed;
}

asio::awaitable<void> churn(Options o) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto server = *Endpoint::bind(cv::net::testing::loopback(), *server_crypto_config(cv::net::testing::identity_b()));
  auto client = *Endpoint::bind(cv::net::testing::loopback(), std::nullopt);
  auto ccfg = *client_crypto_config(cv::net::testing::identity_a(), kAlpnSession);
  auto [in, out] = co_await (server.accept() && client.connect(*server.local_address(), ccfg));
  if (!in || !out) {
    fmt::print("connect failed\n");
    co_return;
  }
  auto counts = std::make_shared<Counts>();
  asio::co_spawn(ex, accept_all(*in, counts, o.bytes + 1), asio::detached);
  auto picture = std::make_shared<const std::vector<std::uint8_t>>(o.bytes, 0x5a);
  const int pictures = std::max(1, static_cast<int>(o.seconds * o.rate));
  const int warm = std::min(pictures - 1, std::max(1, static_cast<int>(o.rate)));

  const std::size_t rss_start = rss_bytes();
  std::size_t rss_warm = rss_start, heap_warm = heap_in_use();
  const auto start = Clock::now();
  asio::steady_timer tick(ex);
  for (int i = 0; i < pictures && counts->failed == 0 && !out->is_closed(); ++i) {
    tick.expires_at(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / o.rate)));
    co_await tick.async_wait(asio::use_awaitable);
    if (i == warm) {
      rss_warm = rss_bytes();
      heap_warm = heap_in_use();
    }
    ++counts->sent;
    asio::co_spawn(ex, send_picture(*out, counts, picture), asio::detached);
  }
  while (counts->received + counts->failed < counts->sent && !out->is_closed()) {
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(asio::use_awaitable);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // The last acknowledgements and handles, then the figures.
  tick.expires_after(std::chrono::milliseconds(200));
  co_await tick.async_wait(asio::use_awaitable);
  const std::size_t rss_end = rss_bytes(), heap_end = heap_in_use();
  const int counted = counts->received - warm;
  const double per10k = counted > 0 ? 10'000.0 / counted : 0;

  fmt::print("{} pictures of {} bytes at {:.0f} a second: {} received, {} failed, at most {} in flight\n", counts->sent,
             o.bytes, o.rate, counts->received, counts->failed, counts->max_in_flight);
  fmt::print("throughput {:.2f} MB/s ({:.1f} Mbit/s) over {:.2f} s; offered {:.2f} MB/s\n",
             static_cast<double>(counts->bytes) / secs / 1e6, static_cast<double>(counts->bytes) * 8 / secs / 1e6, secs,
             o.rate * static_cast<double>(o.bytes) / 1e6);
  fmt::print("RSS at start {:.1f} MiB, after the first {} pictures {:.1f} MiB, at end {:.1f} MiB\n", rss_start / 1048576.0,
             warm, rss_warm / 1048576.0, rss_end / 1048576.0);
  fmt::print("growth per 10,000 streams (after the first {}): RSS {:.0f} bytes, heap {:.0f} bytes\n", warm,
             (static_cast<double>(rss_end) - static_cast<double>(rss_warm)) * per10k,
             (static_cast<double>(heap_end) - static_cast<double>(heap_warm)) * per10k);
  out->close(0, "done");
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(argv[++i], &end);
    if (!end || *end != '\0' || !(v > 0)) return std::nullopt;
    if (a == "--seconds") {
      o.seconds = v;
    } else if (a == "--rate") {
      o.rate = v;
    } else if (a == "--bytes") {
      o.bytes = static_cast<std::size_t>(v);
    } else {
      return std::nullopt;
    }
  }
  if (o.bytes == 0) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto o = parse(argc, argv);
  if (!o) {
    std::fprintf(stderr, "usage: cv_stream_churn_bench [--seconds S] [--rate PICTURES_PER_SECOND] [--bytes PICTURE_BYTES]\n");
    return 2;
  }
  asio::io_context ctx;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await churn(*o);
    ctx.stop();
  }, asio::detached);
  // Stopped as soon as the figures are out; the limit only ends a run whose connection hangs.
  ctx.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(o->seconds * 2 + 60)));
  return 0;
}
