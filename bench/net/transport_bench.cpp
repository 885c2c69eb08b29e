// QUIC transport figures next to a reference measured in the same run on loopback:
// bulk throughput against a TCP copy, 64-byte round trips against a UDP echo, handshake time.
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "net/identity.hpp"
#include "net/transport.hpp"

namespace {

using namespace cv::net;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

const Identity& ida() {
  static const Identity id = *generate_identity_cert();
  return id;
}
const Identity& idb() {
  static const Identity id = *generate_identity_cert();
  return id;
}
asio::ip::udp::endpoint lo() { return {asio::ip::make_address("127.0.0.1"), 0}; }

template <class F>
void run(F f) {
  asio::io_context ctx;
  asio::co_spawn(ctx, f(), asio::detached);
  ctx.run();
}

struct Pair {
  Endpoint server, client;
  Connection a, b;
};

asio::awaitable<Pair> connect_pair() {
  auto scfg = *server_crypto_config(idb());
  auto server = *Endpoint::bind(lo(), scfg);
  auto client = *Endpoint::bind(lo(), std::nullopt);
  auto ccfg = *client_crypto_config(ida(), kAlpnSession);
  auto [in, out] = co_await (server.accept() && client.connect(*server.local_address(), ccfg));
  co_return Pair{server, client, *out, *in};
}

constexpr std::size_t kBulk = 256u << 20;

double quic_bulk_mib_s() {
  double secs = 0;
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair();
    auto s = *co_await p.a.open_uni();
    auto t0 = Clock::now();
    auto send = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
      for (std::size_t off = 0; off < kBulk; off += chunk.size()) (void)co_await s.write_all(chunk);
      (void)s.finish();
    };
    auto recv = [&]() -> asio::awaitable<void> {
      auto r = *co_await p.b.accept_uni();
      std::vector<std::byte> buf(1 << 20);
      for (;;) {
        auto n = co_await r.async_read_some(buf);
        if (!n || *n == 0) break;
      }
    };
    co_await (send() && recv());
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  });
  return kBulk / secs / (1 << 20);
}

double tcp_bulk_mib_s() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  std::thread reader([&] {
    auto s = acc.accept();
    std::vector<char> buf(1 << 20);
    asio::error_code ec;
    while (!ec) s.read_some(asio::buffer(buf), ec);
  });
  asio::ip::tcp::socket c(ctx);
  c.connect({asio::ip::make_address("127.0.0.1"), port});
  std::vector<char> chunk(1 << 20, 0x5a);
  auto t0 = Clock::now();
  for (std::size_t off = 0; off < kBulk; off += chunk.size()) asio::write(c, asio::buffer(chunk));
  c.shutdown(asio::ip::tcp::socket::shutdown_send);
  reader.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return kBulk / secs / (1 << 20);
}

struct Stats {
  double median_us, p99_us;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

constexpr int kRounds = 2000;

Stats quic_rtt() {
  std::vector<double> samples;
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair();
    auto bi = *co_await p.a.open_bidi();
    std::array<std::byte, 64> msg{};
    (void)co_await bi.send.write_all(msg);
    auto peer = *co_await p.b.accept_bidi();
    auto echo = [&]() -> asio::awaitable<void> {
      std::array<std::byte, 64> b{};
      (void)co_await peer.recv.read_exact(b);
      for (int i = 0; i < kRounds; ++i) {
        (void)co_await peer.recv.read_exact(b);
        (void)co_await peer.send.write_all(b);
      }
    };
    auto ping = [&]() -> asio::awaitable<void> {
      std::array<std::byte, 64> b{};
      for (int i = 0; i < kRounds; ++i) {
        auto t0 = Clock::now();
        (void)co_await bi.send.write_all(msg);
        (void)co_await bi.recv.read_exact(b);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    };
    co_await (echo() && ping());
  });
  return stats(samples);
}

Stats udp_rtt() {
  asio::io_context ctx;
  asio::ip::udp::socket srv(ctx, lo()), cli(ctx, lo());
  std::thread echo([&] {
    std::array<char, 64> b{};
    asio::ip::udp::endpoint from;
    for (int i = 0; i < kRounds; ++i) {
      auto n = srv.receive_from(asio::buffer(b), from);
      srv.send_to(asio::buffer(b.data(), n), from);
    }
  });
  std::vector<double> samples;
  std::array<char, 64> b{};
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    cli.send_to(asio::buffer(b), srv.local_endpoint());
    cli.receive(asio::buffer(b));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  return stats(samples);
}

double handshake_median_ms() {
  std::vector<double> samples;
  run([&]() -> asio::awaitable<void> {
    auto scfg = *server_crypto_config(idb());
    auto server = *Endpoint::bind(lo(), scfg);
    auto client = *Endpoint::bind(lo(), std::nullopt);
    auto ccfg = *client_crypto_config(ida(), kAlpnSession);
    for (int i = 0; i < 50; ++i) {
      auto t0 = Clock::now();
      auto [in, out] = co_await (server.accept() && client.connect(*server.local_address(), ccfg));
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (out) out->close(0, "");
    }
  });
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void BM_Transport(benchmark::State& state) {
  for (auto _ : state) {
    double q = quic_bulk_mib_s(), t = tcp_bulk_mib_s();
    auto qr = quic_rtt();
    auto ur = udp_rtt();
    double hs = handshake_median_ms();
    fmt::print("bulk 256 MiB, one stream: quic {:.0f} MiB/s, tcp {:.0f} MiB/s, ratio {:.2f}\n", q, t, q / t);
    fmt::print("64-byte round trip: quic median {:.1f} us p99 {:.1f} us; udp echo median {:.1f} us p99 {:.1f} us; ratio {:.2f}\n",
               qr.median_us, qr.p99_us, ur.median_us, ur.p99_us, qr.median_us / ur.median_us);
    fmt::print("handshake, median of 50: {:.2f} ms\n", hs);
    state.counters["quic_MiBps"] = q;
    state.counters["tcp_MiBps"] = t;
    state.counters["bulk_ratio"] = q / t;
    state.counters["rtt_ratio"] = qr.median_us / ur.median_us;
    state.counters["handshake_ms"] = hs;
  }
}
BENCHMARK(BM_Transport)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
