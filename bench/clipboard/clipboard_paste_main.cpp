// Pasting a 64 MiB image from the partner: the clipboard's data stream (request, header, body,
// handed to the waiting paste) next to a raw QUIC stream of the same bytes, both on loopback in
// the same run, and the receiving side's peak memory while it pastes.
//
// The partner runs in a child process with its own net thread, as the other agent would.
#include <asio.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "bench/quic_peer.hpp"
#include "clipboard/engine/data_stream.hpp"
#include "net/identity.hpp"
#include "net/transport.hpp"

namespace {

using namespace cv::net;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kImage = 64u << 20;
constexpr int kRounds = 6;



// --- the partner --------------------------------------------------------------------------
// A bidirectional stream's first byte: 'C' answers as the clipboard does (length, header, the
// image), 'R' sends the image alone.

asio::awaitable<void> serve_stream(BidiStream bi) {
  std::array<std::byte, 1> cmd{};
  if (!co_await bi.recv.read_exact(cmd)) co_return;
  // Held as the clipboard answer holds what the backend read: no copy per request.
  static const std::optional<cv::clipboard::Bytes> image(std::in_place, kImage, 0xA5);
  static const auto header = cv::clipboard::encode_data_header(1, "image/png", image);
  if (cmd[0] == std::byte{'C'}) (void)co_await bi.send.write_all(std::span<const std::uint8_t>(*header));
  (void)co_await bi.send.write_all(std::span<const std::uint8_t>(*image));
  (void)bi.send.finish();
  (void)co_await bi.send.stopped();
}

// --- this side ----------------------------------------------------------------------------

std::uint64_t status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string k;
  std::uint64_t v = 0;
  while (f >> k) {
    if (k == key) {
      f >> v;
      return v;
    }
  }
  return 0;
}
// Resets the peak so that it counts from here (Linux: clear_refs 5).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main() {
  cv::bench::QuicPeer peer;
  if (!cv::bench::start_quic_peer(peer, serve_stream)) return 1;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const Identity id = *generate_identity_cert();
  auto ep = *Endpoint::bind(cv::bench::loopback(), std::nullopt);
  auto cfg = *client_crypto_config(id, kAlpnSession);
  auto conn = asio::co_spawn(io, ep.connect(peer.addr, cfg), asio::use_future).get();
  if (!conn) {
    fmt::print("connect failed: {}\n", conn.error().display());
    return 1;
  }

  auto pending = std::make_shared<cv::clipboard::PendingFetches>();
  // The request goes out as the paste's fetch asks; the partner's answer is read by the
  // clipboard's stream reader and handed to the fetch.
  cv::clipboard::SessionFetcher fetcher(pending, [&](corvane::v1::Control) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto bi = co_await conn->open_bidi();
      if (!bi) co_return;
      const std::byte c{'C'};
      (void)co_await bi->send.write_all(std::span(&c, 1));
      (void)bi->send.finish();
      co_await cv::clipboard::read_clipboard_stream(std::move(bi->recv), pending);
    }, asio::detached);
  });

  std::uint64_t peak_kib = 0;
  // Rounds alternate which goes first, so that neither always follows the other's traffic on the
  // connection (a cold congestion window, or one grown by the previous transfer).
  auto paste = [&]() -> std::optional<double> {
    const auto base_kib = status_kib("VmRSS:");
    reset_peak();
    const auto t0 = Clock::now();
    auto got = fetcher.fetch(1, "image/png", 512u << 20);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!got || got->size() != kImage) {
      fmt::print("clipboard paste failed: {}\n", got ? "short" : got.error().text());
      return std::nullopt;
    }
    const auto hwm = status_kib("VmHWM:");
    peak_kib = std::max(peak_kib, hwm - std::min(base_kib, hwm));
    return secs;
  };
  auto raw_stream = [&]() -> std::optional<double> {
    const auto t0 = Clock::now();
    auto raw = asio::co_spawn(io, [&]() -> asio::awaitable<std::size_t> {
      auto bi = co_await conn->open_bidi();
      if (!bi) co_return 0;
      const std::byte c{'R'};
      (void)co_await bi->send.write_all(std::span(&c, 1));
      (void)bi->send.finish();
      // As the transport bench reads: into one reused buffer, the stream's own ceiling.
      std::vector<std::byte> buf(1 << 20);
      std::size_t got = 0;
      for (;;) {
        auto n = co_await bi->recv.async_read_some(buf);
        if (!n) co_return 0;
        if (*n == 0) co_return got;
        got += *n;
      }
    }, asio::use_future).get();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (raw != kImage) {
      fmt::print("raw stream failed\n");
      return std::nullopt;
    }
    return secs;
  };
  double best_clip = 1e9, best_raw = 1e9;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    std::optional<double> clip, raw;
    if (round % 2 == 0) {
      clip = paste();
      raw = raw_stream();
    } else {
      raw = raw_stream();
      clip = paste();
    }
    if (!clip || !raw) return 1;
    best_clip = std::min(best_clip, *clip);
    best_raw = std::min(best_raw, *raw);
    ratios.push_back(*raw / *clip);
  }
  std::sort(ratios.begin(), ratios.end());
  const double mib = kImage / double(1 << 20);
  fmt::print("clipboard paste of a {:.0f} MiB image: {:.0f} MiB/s (best of {})\n", mib, mib / best_clip, kRounds);
  fmt::print("raw QUIC stream of the same bytes:  {:.0f} MiB/s\n", mib / best_raw);
  fmt::print("ratio {:.2f} (median of the rounds; of the best figures {:.2f}; target >= 0.8)\n",
             (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2, best_raw / best_clip);
  fmt::print("peak memory added while pasting: {:.0f} MiB = {:.2f} x the image (target < 2)\n", peak_kib / 1024.0,
             peak_kib / 1024.0 / mib);
  conn->close(0, "");
  work.reset();
  io.stop();
  loop.join();
  return 0;
}
