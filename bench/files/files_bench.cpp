// File transfer figures next to a reference measured in the same run: 1 GiB from one engine's
// folder to the other's over real QUIC on loopback (part file writes and BLAKE3 on both sides
// included) against the same bytes on one raw QUIC stream between the same endpoints; and
// files per second for 1,000 files of 4 KiB. Folders are on tmpfs (/dev/shm) where there is one.
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "files/engine/two_engines_for_test.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using cv::files::test::TwoEngines;

constexpr std::uint64_t kBulk = 1ull << 30;

bool ended(const cv::files::test::Side& s, std::uint64_t id) {
  for (const auto& t : s.feature->manager()->snapshot()) {
    if (t.id == id) return !t.running();
  }
  return false;
}

std::uint64_t send(TwoEngines& t, const fs::path& p) {
  std::optional<cv::engine::UiReply> reply;
  t.a.feature->start_send_files(*t.a.h.e().host, {p.string()}, "", [&](cv::engine::UiReply r) { reply = std::move(r); });
  t.pump_until([&] { return reply.has_value(); });
  return reply && *reply ? (**reply)["transfer_id"].get<std::uint64_t>() : 0;
}

// The same bytes on one raw stream from a's side of the session to b's endpoint.
double raw_quic_mb_s(TwoEngines& t) {
  static const cv::net::Identity id = *cv::net::generate_identity_cert();
  asio::io_context ctx;
  double secs = 0;
  bool ok = false;
  auto addr = *t.server.local_address();
  // A second connection between the same endpoints carries the reference.
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto server_side = co_await t.server.accept();
    if (!server_side) co_return;
    auto in = co_await server_side->accept_uni();
    if (!in) co_return;
    std::vector<std::byte> buf(1 << 20);
    std::uint64_t got = 0;
    for (;;) {
      auto n = co_await in->async_read_some(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    ok = got == kBulk;
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto cfg = *cv::net::client_crypto_config(id, cv::net::kAlpnSession);
    auto c = co_await t.client.connect(addr, cfg);
    if (!c) co_return;
    auto out = co_await c->open_uni();
    if (!out) co_return;
    std::vector<std::byte> block(262'148);
    const auto start = Clock::now();
    for (std::uint64_t sent = 0; sent < kBulk; sent += 262'144) {
      if (!co_await out->write_all(std::span<const std::byte>(block.data(), 262'144))) co_return;
    }
    (void)out->finish();
    (void)co_await out->stopped();
    secs = std::chrono::duration<double>(Clock::now() - start).count();
    c->close(0, "");
  }, asio::detached);
  ctx.run();
  return ok && secs > 0 ? kBulk / 1e6 / secs : 0;
}

}  // namespace

int main() {
  const fs::path shm = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  asio::thread_pool pool(4);
  TwoEngines t(pool.get_executor());
  if (!t.connect()) {
    fmt::print(stderr, "no connection\n");
    return 1;
  }
  cv::test::TempDir src_dir;
  const fs::path work = shm / fmt::format("cv-files-bench-{}", ::getpid());
  fs::create_directories(work);
  t.b.h.e().config.files.target_dir = (work / "in").string();

  const fs::path big = work / "gib.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
    for (std::uint64_t i = 0; i < kBulk / block.size(); ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto start = Clock::now();
  const auto id = send(t, big);
  t.pump_until([&] { return ended(t.b, id) && ended(t.a, id); }, std::chrono::seconds(600));
  const double file_secs = std::chrono::duration<double>(Clock::now() - start).count();
  const bool file_ok = fs::exists(work / "in" / "gib.bin") && fs::file_size(work / "in" / "gib.bin") == kBulk;
  fs::remove(work / "in" / "gib.bin");
  const double files_mb_s = file_ok ? kBulk / 1e6 / file_secs : 0;
  const double raw_mb_s = raw_quic_mb_s(t);
  fs::remove(big);

  const fs::path many = work / "viele";
  fs::create_directories(many);
  const std::string four_k(4096, 'k');
  for (int i = 0; i < 1000; ++i) std::ofstream(many / fmt::format("{:04d}.bin", i), std::ios::binary) << four_k;
  start = Clock::now();
  const auto id2 = send(t, many);
  t.pump_until([&] { return ended(t.b, id2) && ended(t.a, id2); }, std::chrono::seconds(600));
  const double many_secs = std::chrono::duration<double>(Clock::now() - start).count();

  fmt::print("file transfer 1 GiB: {:.0f} MB/s{}\n", files_mb_s, file_ok ? "" : " (FAILED)");
  fmt::print("raw QUIC stream 1 GiB: {:.0f} MB/s\n", raw_mb_s);
  fmt::print("ratio file transfer / raw stream: {:.2f} (target >= 0.9)\n", raw_mb_s > 0 ? files_mb_s / raw_mb_s : 0.0);
  fmt::print("1,000 files of 4 KiB: {:.0f} files/s\n", 1000 / many_secs);
  std::error_code ec;
  fs::remove_all(work, ec);
  return file_ok ? 0 : 1;
}
