// File transfer figures next to a reference measured in the same run: 1 GiB from one engine's
// folder to the other's over real QUIC on loopback (part file writes and BLAKE3 on both sides
// included) against the same bytes on one raw QUIC stream between the same endpoints, driven by
// the same engine loops; and files per second for 1,000 files of 4 KiB. Folders are on tmpfs
// (/dev/shm) where there is one. Rounds alternate which goes first; each prints the CPU the net
// thread spent, which swings less than wall-clock figures on a shared machine, and how often it slept.
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "files/engine/two_engines_for_test.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using cv::files::test::TwoEngines;
using cv::files::kBlockLen;

constexpr std::uint64_t kBulk = 1ull << 30;
// What a file stream of kBulk bytes carries in its blocks, each behind its 4-byte length.
constexpr std::uint64_t kWireBytes = kBulk + 4 * (kBulk / kBlockLen);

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

// The /proc/self/task folders of this process's threads; with `name`, only those of that name.
std::vector<fs::path> threads(std::string_view name = {}) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    if (!name.empty()) {
      std::ifstream c(e.path() / "comm");
      std::string comm;
      std::getline(c, comm);
      if (comm != name) continue;
    }
    out.push_back(e.path());
  }
  return out;
}

// CPU time the threads of this process have run, in seconds; with `name`, only the threads of
// that name. On a loaded machine wall-clock figures swing with the neighbours; the CPU that the
// net thread spends per byte does not.
double cpu_seconds(std::string_view name = {}, int field = 0) {
  double ns = 0;
  for (const auto& t : threads(name)) {
    std::ifstream f(t / "schedstat");
    double v[2] = {0, 0};
    if (f >> v[0] >> v[1]) ns += v[field];
  }
  return ns / 1e9;
}

// How often the net thread went to sleep (voluntary context switches): each costs a wake-up,
// dear on a virtual machine, and a sleep in the middle of a transfer means both ends waited.
long net_sleeps() {
  long n = 0;
  for (const auto& t : threads("cv-net")) {
    std::ifstream f(t / "status");
    constexpr std::string_view key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(f, line);) {
      if (line.starts_with(key)) n += std::stol(line.substr(key.size()));
    }
  }
  return n;
}

struct Phase {
  double secs = 0, net_cpu = 0, all_cpu = 0, net_wait = 0;
  long net_sleeps = 0;
  bool ok = false;
  double mb_s() const { return ok && secs > 0 ? kBulk / 1e6 / secs : 0; }
};

template <class F>
Phase measure(F run) {
  const double net0 = cpu_seconds("cv-net"), all0 = cpu_seconds(), w0 = cpu_seconds("cv-net", 1);
  const long sleeps0 = net_sleeps();
  const auto start = Clock::now();
  Phase p;
  p.ok = run();
  p.secs = std::chrono::duration<double>(Clock::now() - start).count();
  p.net_cpu = cpu_seconds("cv-net") - net0;
  p.all_cpu = cpu_seconds() - all0;
  p.net_wait = cpu_seconds("cv-net", 1) - w0;
  p.net_sleeps = net_sleeps() - sleeps0;
  return p;
}

void fill_pattern(std::vector<char>& block) {
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
}

// A second connection between the same endpoints, for the raw stream.
struct RawLink {
  std::optional<cv::net::Connection> out, in;  // a's end, b's end
};

bool raw_connect(TwoEngines& t, RawLink& l) {
  static const cv::net::Identity id = *cv::net::generate_identity_cert();
  bool failed = false;
  auto addr = *t.server.local_address();
  asio::co_spawn(t.b.h.loop_io, [&]() -> asio::awaitable<void> {
    auto c = co_await t.server.accept();
    if (!c) co_return void(failed = true);
    l.in = std::move(*c);
  }, asio::detached);
  asio::co_spawn(t.a.h.loop_io, [&]() -> asio::awaitable<void> {
    auto cfg = *cv::net::client_crypto_config(id, cv::net::kAlpnSession);
    auto c = co_await t.client.connect(addr, cfg);
    if (!c) co_return void(failed = true);
    l.out = std::move(*c);
  }, asio::detached);
  return t.pump_until([&] { return failed || (l.in && l.out); }) && !failed;
}

// The same bytes on one raw stream from a's endpoint to b's, on a second connection between the
// same endpoints, driven by the same two engine loops and the same pump as the transfer, so that
// only what file transfer adds differs: files, BLAKE3, framing, part files, control messages.
// On `l`: a connection made for the round, or one made with the session's and idle since, as the
// session's is between transfers (a connection's congestion window grows no further than its
// smallest round trip allows, and an idle one measures the smallest). Making and closing the
// connection are not part of the figure, as the session's connection is not part of the file's.
bool raw_quic(TwoEngines& t, RawLink& l) {
  bool ok = false, sent = false, failed = false;
  asio::co_spawn(t.b.h.loop_io, [&]() -> asio::awaitable<void> {
    auto in = co_await l.in->accept_uni();
    if (!in) co_return void(failed = true);
    std::vector<std::byte> buf(1 << 20);
    std::uint64_t got = 0;
    for (;;) {
      auto n = co_await in->async_read_some(buf);
      if (!n) co_return void(failed = true);
      if (*n == 0) break;
      got += *n;
    }
    ok = got == kWireBytes;
    failed = !ok;
  }, asio::detached);
  asio::co_spawn(t.a.h.loop_io, [&]() -> asio::awaitable<void> {
    auto out = co_await l.out->open_uni();
    if (!out) co_return void(failed = true);
    // Blocks as the file stream writes them: length and content in one write.
    std::vector<char> block(kBlockLen + 4);
    fill_pattern(block);
    const auto bytes = std::as_bytes(std::span(block));
    for (std::uint64_t n = 0; n < kBulk; n += kBlockLen) {
      if (!co_await out->write_all(bytes)) co_return void(failed = true);
    }
    (void)out->finish();
    (void)co_await out->stopped();
    sent = true;
  }, asio::detached);
  t.pump_until([&] { return failed || (ok && sent); }, std::chrono::seconds(600));
  return ok && sent;
}

// The transfer's end as the UI sees it, looked at every millisecond: the history's snapshot
// is not free, and the pump would otherwise spend its time there.
std::function<bool()> transfer_ended(TwoEngines& t, std::uint64_t id) {
  auto next = Clock::now();
  return [&t, id, next]() mutable {
    if (Clock::now() < next) return false;
    next = Clock::now() + std::chrono::milliseconds(1);
    return ended(t.b, id) && ended(t.a, id);
  };
}

// Rounds, each with all three figures: the machine's speed swings by a third from one minute to
// the next, so a ratio is only as good as the number of rounds behind its median.
constexpr int kRounds = 9;

}  // namespace

int main() {
  const fs::path shm = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  asio::thread_pool pool(4);
  TwoEngines t(pool.get_executor());
  if (!t.connect()) {
    fmt::print(stderr, "no connection\n");
    return 1;
  }
  RawLink aged;
  if (!raw_connect(t, aged)) {
    fmt::print(stderr, "no second connection\n");
    return 1;
  }
  const fs::path work = shm / fmt::format("cv-files-bench-{}", ::getpid());
  fs::create_directories(work);
  t.b.h.e().config.files.target_dir = (work / "in").string();

  const fs::path big = work / "gib.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::vector<char> block(kBlockLen);
    fill_pattern(block);
    for (std::uint64_t i = 0; i < kBulk / block.size(); ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // Rounds alternate so that neither side always meets a warm or a cold connection first.
  std::optional<Phase> best_file, best_raw;
  std::vector<double> ratios, aged_ratios;  // per round: both sides met the same neighbours
  bool file_ok = true;
  for (int round = 0; round < kRounds; ++round) {
    auto file_round = [&] {
      const fs::path got = work / "in" / "gib.bin";
      const Phase p = measure([&] {
        const auto id = send(t, big);
        if (!t.pump_until(transfer_ended(t, id), std::chrono::seconds(600))) return false;
        std::error_code ec;
        return fs::file_size(got, ec) == kBulk && !fs::exists(work / "in" / "gib.bin.part");
      });
      // Deleting the received gibibyte takes tmpfs about a fifth of a second to free its pages:
      // the benchmark's tidying, not the transfer.
      std::error_code ec;
      fs::remove(got, ec);
      return p;
    };
    auto raw_round = [&] {
      RawLink fresh;
      if (!raw_connect(t, fresh)) return Phase{};
      const Phase p = measure([&] { return raw_quic(t, fresh); });
      fresh.out->close(0, "");
      for (int i = 0; i < 100; ++i) t.pump();  // the closing's last completions
      return p;
    };
    auto aged_round = [&] { return measure([&] { return raw_quic(t, aged); }); };
    Phase f, r, a;
    if (round % 2 == 0) {
      f = file_round();
      r = raw_round();
      a = aged_round();
    } else {
      a = aged_round();
      r = raw_round();
      f = file_round();
    }
    file_ok = file_ok && f.ok;
    fmt::print("round {}: file transfer {:.0f} MB/s (net thread {:.2f} s CPU, {:.2f} s runnable, {} sleeps, process {:.2f} s CPU), "
               "raw stream {:.0f} MB/s (net thread {:.2f} s CPU, {:.2f} s runnable, {} sleeps, process {:.2f} s CPU)\n",
               round + 1, f.mb_s(), f.net_cpu, f.net_wait, f.net_sleeps, f.all_cpu, r.mb_s(), r.net_cpu, r.net_wait,
               r.net_sleeps, r.all_cpu);
    fmt::print("         raw stream on a connection as old as the session's {:.0f} MB/s (net thread {:.2f} s CPU, {} sleeps)\n",
               a.mb_s(), a.net_cpu, a.net_sleeps);
    ratios.push_back(r.mb_s() > 0 ? f.mb_s() / r.mb_s() : 0.0);
    aged_ratios.push_back(a.mb_s() > 0 ? f.mb_s() / a.mb_s() : 0.0);
    if (!best_file || f.mb_s() > best_file->mb_s()) best_file = f;
    if (!best_raw || r.mb_s() > best_raw->mb_s()) best_raw = r;
  }
  fs::remove(big);

  const fs::path many = work / "viele";
  fs::create_directories(many);
  const std::string four_k(4096, 'k');
  for (int i = 0; i < 1000; ++i) std::ofstream(many / fmt::format("{:04d}.bin", i), std::ios::binary) << four_k;
  std::size_t many_got = 0;
  const Phase small = measure([&] {
    const auto id = send(t, many);
    if (!t.pump_until(transfer_ended(t, id), std::chrono::seconds(600))) return false;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(work / "in" / "viele", ec)) many_got += e.path().extension() == ".bin";
    return many_got == 1000;
  });

  const double files_mb_s = best_file ? best_file->mb_s() : 0, raw_mb_s = best_raw ? best_raw->mb_s() : 0;
  fmt::print("file transfer 1 GiB: {:.0f} MB/s{} (best of {})\n", files_mb_s, file_ok ? "" : " (FAILED)", kRounds);
  fmt::print("raw QUIC stream 1 GiB: {:.0f} MB/s\n", raw_mb_s);
  std::sort(ratios.begin(), ratios.end());
  const auto q = [](const std::vector<double>& v, std::size_t k) { return v[k * (v.size() - 1) / 4]; };
  fmt::print("ratio file transfer / raw stream: {:.2f} (median of the rounds, middle half {:.2f} to {:.2f}; "
             "of the best figures {:.2f}; target >= 0.9)\n",
             q(ratios, 2), q(ratios, 1), q(ratios, 3), raw_mb_s > 0 ? files_mb_s / raw_mb_s : 0.0);
  std::sort(aged_ratios.begin(), aged_ratios.end());
  fmt::print("ratio file transfer / raw stream on a connection as old as the session's: {:.2f} (median of the rounds, "
             "middle half {:.2f} to {:.2f})\n",
             q(aged_ratios, 2), q(aged_ratios, 1), q(aged_ratios, 3));
  fmt::print("1,000 files of 4 KiB: {:.0f} files/s{}\n", small.ok ? 1000 / small.secs : 0.0,
             small.ok ? "" : fmt::format(" (FAILED: {} arrived)", many_got));
  std::error_code ec;
  fs::remove_all(work, ec);
  return file_ok && small.ok ? 0 : 1;
}
