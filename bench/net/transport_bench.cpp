// QUIC transport figures next to a reference measured in the same run on loopback:
// bulk throughput and CPU against ngtcp2's own example programs doing the same transfer (a TCP
// copy as context), 64-byte round trips against a UDP echo, handshake time. Then what holding a
// peer to the proving limits until it is trusted costs a session, as the agent's sessions are
// held, against sessions whose ends never hold each other to anything, in interleaved runs: the
// bulk transfer on loopback, and the session's start at a Wi-Fi round trip (20 ms, through a
// relay that holds each datagram 10 ms each way).
//
// The QUIC peer runs in a child process with its own net thread, as the partner agent would:
// one net thread serving both ends would charge the sender's and the receiver's work to a
// single core.
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/quic_peer.hpp"
#include "net/control_frame.hpp"
#include "proto/streams.hpp"
#include "net/identity.hpp"
#include "net/transport.hpp"

namespace {

using namespace cv::net;
using Clock = std::chrono::steady_clock;

using cv::bench::QuicPeer;
asio::ip::udp::endpoint lo(unsigned short port = 0) { return cv::bench::loopback(port); }

constexpr std::size_t kBulk = 256u << 20;
constexpr std::size_t kMsg = 64;
constexpr int kRounds = 2000;
constexpr int kHandshakes = 50;

// --- the peer process ---------------------------------------------------------------------
// Each bidirectional stream starts with one command byte:
//   'B' read to the end, answer with the byte count (8 bytes) and finish;
//   'E' echo 64-byte messages until the end;
//   'H' answer one byte and finish.

asio::awaitable<void> serve_stream(BidiStream bi) {
  std::array<std::byte, 1> cmd{};
  if (!co_await bi.recv.read_exact(cmd)) co_return;
  if (cmd[0] == std::byte{'B'}) {
    std::vector<std::byte> buf(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await bi.recv.async_read_some(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    std::array<std::byte, 8> out{};
    std::memcpy(out.data(), &total, sizeof total);
    (void)co_await bi.send.write_all(out);
    (void)bi.send.finish();
  } else if (cmd[0] == std::byte{'E'}) {
    std::array<std::byte, kMsg> b{};
    while (co_await bi.recv.read_exact(b)) {
      if (!co_await bi.send.write_all(b)) break;
    }
  } else if (cmd[0] == std::byte{'H'}) {
    (void)co_await bi.send.write_all(cmd);
    (void)bi.send.finish();
  }
  (void)co_await bi.send.stopped();
}

// --- this process ---------------------------------------------------------------------------

// CPU time the threads of `pid` have run, in seconds. On a loaded machine the wall-clock
// figures swing with the neighbours; the CPU each side spends per byte or per message does not.
double cpu_seconds(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(e.path() / "schedstat");
    double run = 0;
    if (f >> run) ns += run;
  }
  return ns / 1e9;
}
struct CpuMeter {
  pid_t peer;
  double start;
  explicit CpuMeter(pid_t p) : peer(p), start(total()) {}
  double total() const { return cpu_seconds(::getpid()) + (peer > 0 ? cpu_seconds(peer) : 0); }
  double seconds() const { return total() - start; }
};

template <class F>
void run(F f) {
  asio::io_context ctx;
  asio::co_spawn(ctx, f(), asio::detached);
  ctx.run();
}

struct Client {
  Endpoint ep;
  ClientConfig cfg;
};
// As the agent dials: the peer held to ProvingLimits until it is trusted, at once after the
// handshake (the session pins it), so the figures include what trust costs a session. Not
// `proving`: a client that grants its peer everything from the start.
Client make_client(bool proving = true) {
  static const Identity id = *generate_identity_cert();
  auto cfg = *client_crypto_config(id, kAlpnSession);
  if (proving) cfg.transport.until_trusted = ProvingLimits{};
  return {*Endpoint::bind(lo(), std::nullopt), std::move(cfg)};
}

double g_quic_bulk_cpu = 0, g_tcp_bulk_cpu = 0, g_quic_rtt_cpu = 0, g_udp_rtt_cpu = 0;

double quic_bulk_mib_s(const QuicPeer& peer, bool proving = true) {
  double secs = 0;
  bool ok = false;
  CpuMeter cpu(peer.pid);
  run([&]() -> asio::awaitable<void> {
    auto cl = make_client(proving);
    auto c = co_await cl.ep.connect(peer.addr, cl.cfg);
    if (!c) co_return;
    c->trust();
    auto bi = co_await c->open_bidi();
    if (!bi) co_return;
    std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
    chunk[0] = 'B';
    auto t0 = Clock::now();
    (void)co_await bi->send.write_all(std::span(chunk).first(1));
    for (std::size_t off = 0; off < kBulk; off += chunk.size()) {
      if (!co_await bi->send.write_all(chunk)) co_return;
    }
    (void)bi->send.finish();
    std::array<std::byte, 8> got{};
    if (!co_await bi->recv.read_exact(got)) co_return;
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::uint64_t n = 0;
    std::memcpy(&n, got.data(), sizeof n);
    ok = n == kBulk;
    g_quic_bulk_cpu = cpu.seconds();
    c->close(0, "");
  });
  return ok ? kBulk / secs / (1 << 20) : 0;
}

double tcp_bulk_mib_s() {
  CpuMeter cpu(-1);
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
  g_tcp_bulk_cpu = cpu.seconds();
  return kBulk / secs / (1 << 20);
}

// --- the reference: ngtcp2's own example programs -----------------------------------------
// gtlsserver serving a 256 MiB file, gtlsclient fetching it with its output thrown away: the
// same QUIC library and TLS back end, AES-256-GCM preferred on both sides as ours does, in two
// processes. Their time runs from the client's start to its exit (handshake and process start
// included, a few milliseconds of a second or more); their CPU is both processes' user+system.
struct Reference {
  double mib_s = 0;
  double cpu_s = 0;
};

pid_t spawn_quiet(std::vector<std::string> args) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

double rusage_seconds(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

std::optional<Reference> ngtcp2_examples_bulk() {
  const std::string server = "/usr/sbin/gtlsserver", client = "/usr/bin/gtlsclient";
  if (::access(server.c_str(), X_OK) != 0 || ::access(client.c_str(), X_OK) != 0) return std::nullopt;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("cv-ngtcp2-bulk-{}", ::getpid());
  std::filesystem::create_directories(dir / "htdocs");
  struct Cleanup {
    std::filesystem::path d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};
  {
    std::ofstream f(dir / "htdocs" / "bulk", std::ios::binary);
    std::vector<char> chunk(1 << 20, 0x5a);
    for (std::size_t off = 0; off < kBulk; off += chunk.size()) f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  {
    std::ofstream t(dir / "cert.tmpl");
    t << "cn = localhost\nexpiration_days = 2\ntls_www_server\n";
  }
  const auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  const std::string gen = fmt::format(
      "certtool --generate-privkey --key-type=ecdsa --outfile {0} >/dev/null 2>&1 && "
      "certtool --generate-self-signed --load-privkey {0} --template {1} --outfile {2} >/dev/null 2>&1",
      key, (dir / "cert.tmpl").string(), cert);
  if (std::system(gen.c_str()) != 0) return std::nullopt;
  unsigned short port = 0;
  {
    asio::io_context ctx;
    asio::ip::udp::socket probe(ctx, lo());
    port = probe.local_endpoint().port();
  }
  const std::string ciphers = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305";
  const pid_t srv = spawn_quiet({server, "-q", "--ciphers=" + ciphers, "-d", (dir / "htdocs").string(), "127.0.0.1",
                                 std::to_string(port), key, cert});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // until it listens
  const auto t0 = Clock::now();
  const pid_t cli = spawn_quiet({client, "-q", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                                 "--ciphers=" + ciphers, "127.0.0.1", std::to_string(port),
                                 fmt::format("https://127.0.0.1:{}/bulk", port)});
  int status = 0;
  rusage cru{}, sru{};
  ::wait4(cli, &status, 0, &cru);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::kill(srv, SIGTERM);
  int sstatus = 0;
  ::wait4(srv, &sstatus, 0, &sru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Reference{kBulk / secs / (1 << 20), rusage_seconds(cru) + rusage_seconds(sru)};
}

struct Stats {
  double median = 0, p99 = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

Stats quic_rtt_us(const QuicPeer& peer) {
  std::vector<double> samples;
  std::optional<CpuMeter> cpu;
  run([&]() -> asio::awaitable<void> {
    auto cl = make_client();
    auto c = co_await cl.ep.connect(peer.addr, cl.cfg);
    if (!c) co_return;
    c->trust();
    auto bi = co_await c->open_bidi();
    if (!bi) co_return;
    std::array<std::byte, 1> cmd{std::byte{'E'}};
    (void)co_await bi->send.write_all(cmd);
    std::array<std::byte, kMsg> msg{}, back{};
    for (int i = 0; i < kRounds + 100; ++i) {
      if (i == 100) cpu.emplace(peer.pid);
      auto t0 = Clock::now();
      if (!co_await bi->send.write_all(msg)) co_return;
      if (!co_await bi->recv.read_exact(back)) co_return;
      // The first rounds grow the congestion state; they are not counted.
      if (i >= 100) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (cpu) g_quic_rtt_cpu = cpu->seconds() / kRounds;
    (void)bi->send.finish();
    c->close(0, "");
  });
  return stats(samples);
}

Stats udp_rtt_us() {
  CpuMeter cpu(-1);
  asio::io_context ctx;
  asio::ip::udp::socket srv(ctx, lo()), cli(ctx, lo());
  std::thread echo([&] {
    std::array<char, kMsg> b{};
    asio::ip::udp::endpoint from;
    for (int i = 0; i < kRounds; ++i) {
      auto n = srv.receive_from(asio::buffer(b), from);
      srv.send_to(asio::buffer(b.data(), n), from);
    }
  });
  std::vector<double> samples;
  std::array<char, kMsg> b{};
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    cli.send_to(asio::buffer(b), srv.local_endpoint());
    cli.receive(asio::buffer(b));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  g_udp_rtt_cpu = cpu.seconds() / kRounds;
  return stats(samples);
}

// From the start of the dial to the first byte read on a stream the client opened.
Stats handshake_ms(const QuicPeer& peer) {
  std::vector<double> samples;
  run([&]() -> asio::awaitable<void> {
    auto cl = make_client();
    for (int i = 0; i < kHandshakes; ++i) {
      auto t0 = Clock::now();
      auto c = co_await cl.ep.connect(peer.addr, cl.cfg);
      if (!c) co_return;
      c->trust();
      auto bi = co_await c->open_bidi();
      if (!bi) co_return;
      std::array<std::byte, 1> cmd{std::byte{'H'}};
      (void)co_await bi->send.write_all(cmd);
      if (!co_await bi->recv.read_exact(cmd)) co_return;
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      c->close(0, "");
    }
  });
  return stats(samples);
}

// Runs of one kind: MiB/s and the CPU of both ends in ms/MiB.
struct Runs {
  std::vector<double> mib_s, ms_per_mib;
  void add(double rate) {
    mib_s.push_back(rate);
    ms_per_mib.push_back(g_quic_bulk_cpu * 1e3 / (kBulk >> 20));
  }
  static std::string range(std::vector<double> v, const char* fmt_one) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    return fmt::format(fmt::runtime(fmt_one), v.front()) + " / " + fmt::format(fmt::runtime(fmt_one), v[v.size() / 2]) + " / " +
           fmt::format(fmt::runtime(fmt_one), v.back());
  }
  double median_rate() const {
    auto v = mib_s;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double median_cpu() const {
    auto v = ms_per_mib;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};

// The same bulk transfer on a session whose ends both began proving and were trusted once the
// connection was up (as the agent's sessions are), and on one whose ends never held each other to
// anything, taking turns so that the machine's load falls on both alike. CV_BENCH_ROUNDS sets the
// runs of each (10).
void compare_trusted(const QuicPeer& proving_peer, const QuicPeer& plain_peer) {
  const char* env = std::getenv("CV_BENCH_ROUNDS");
  const int rounds = std::max(1, env ? std::atoi(env) : 10);
  Runs trusted, never;
  for (int i = 0; i < rounds; ++i) {
    // Which goes first alternates as well.
    if (i % 2 == 0) trusted.add(quic_bulk_mib_s(proving_peer, true));
    never.add(quic_bulk_mib_s(plain_peer, false));
    if (i % 2 == 1) trusted.add(quic_bulk_mib_s(proving_peer, true));
  }
  fmt::print("bulk 256 MiB, {} interleaved runs each (min / median / max):\n", rounds);
  fmt::print("  trusted after proving: {} MiB/s, cpu both ends {} ms/MiB\n", Runs::range(trusted.mib_s, "{:.0f}"),
             Runs::range(trusted.ms_per_mib, "{:.2f}"));
  fmt::print("  never proved:          {} MiB/s, cpu both ends {} ms/MiB\n", Runs::range(never.mib_s, "{:.0f}"),
             Runs::range(never.ms_per_mib, "{:.2f}"));
  const double slowest_never = never.mib_s.empty() ? 0 : *std::min_element(never.mib_s.begin(), never.mib_s.end());
  const auto below = std::count_if(trusted.mib_s.begin(), trusted.mib_s.end(), [&](double r) { return r < slowest_never; });
  const double half = never.median_rate() / 2;
  auto slow = [&](const Runs& r) { return std::count_if(r.mib_s.begin(), r.mib_s.end(), [&](double x) { return x < half; }); };
  fmt::print("  ratio of the medians trusted / never proved: rate {:.2f} (target >= 0.95), cpu {:.2f} (target <= 1.05); "
             "{} of {} trusted runs slower than the slowest that never proved; below half the never-proved median: "
             "{} trusted, {} never proved\n",
             never.median_rate() > 0 ? trusted.median_rate() / never.median_rate() : 0.0,
             never.median_cpu() > 0 ? trusted.median_cpu() / never.median_cpu() : 0.0, below, trusted.mib_s.size(),
             slow(trusted), slow(never));
}

// A UDP relay on loopback that holds every datagram `delay` before passing it on: the client
// dials the relay, which speaks to the server from a socket of its own. One client at a time.
class DelayRelay {
public:
  DelayRelay(asio::ip::udp::endpoint server, std::chrono::microseconds delay)
      : server_(server), delay_(delay), front_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        back_(io_, {asio::ip::make_address("127.0.0.1"), 0}), work_(io_.get_executor()) {
    read(front_, true);
    read(back_, false);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DelayRelay() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::ip::udp::endpoint address() const { return front_.local_endpoint(); }

private:
  struct Datagram {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(65536);
    asio::ip::udp::endpoint from;
  };
  void read(asio::ip::udp::socket& s, bool from_client) {
    auto d = std::make_shared<Datagram>();
    s.async_receive_from(asio::buffer(d->bytes), d->from, [this, &s, from_client, d](asio::error_code ec, std::size_t n) {
      if (ec) return;
      d->bytes.resize(n);
      if (from_client) client_ = d->from;
      auto t = std::make_shared<asio::steady_timer>(io_, delay_);
      t->async_wait([this, t, d, from_client](asio::error_code e) {
        if (e) return;
        asio::error_code ignored;
        if (from_client) {
          back_.send_to(asio::buffer(d->bytes), server_, 0, ignored);
        } else {
          front_.send_to(asio::buffer(d->bytes), client_, 0, ignored);
        }
      });
      read(s, from_client);
    });
  }

  asio::io_context io_;
  asio::ip::udp::endpoint server_, client_;
  std::chrono::microseconds delay_;
  asio::ip::udp::socket front_, back_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A Hello of the size the agent sends: its features, two screens, the codecs.
corvane::v1::Control full_hello(const std::string& id) {
  corvane::v1::Control c;
  auto* h = c.mutable_hello();
  h->set_device_id(id);
  h->set_name("Desktop-PC");
  h->set_os("Windows 11 Pro 23H2");
  h->set_app_version("1.0.0");
  h->set_proto_version(0x00010000u);
  for (const char* name : {"input", "display", "focus", "audio_out", "audio_in", "camera", "clipboard", "files", "updates",
                           "logs", "layout", "keep_awake"}) {
    auto* cap = h->add_caps();
    cap->set_name(name);
    cap->set_version(1);
  }
  for (int i = 0; i < 2; ++i) {
    auto* scr = h->add_screens();
    scr->set_id(static_cast<std::uint32_t>(i + 1));
    scr->set_x(i * 2560);
    scr->set_w(2560);
    scr->set_h(1440);
    scr->set_dpi(120);
    scr->set_refresh_mhz(144000);
    scr->set_primary(i == 0);
    scr->set_name(fmt::format("\\\\.\\DISPLAY{}", i + 1));
  }
  auto* v = h->mutable_video();
  v->add_encode(corvane::v1::CODEC_H264);
  v->add_decode(corvane::v1::CODEC_H264);
  v->set_max_width(3840);
  v->set_max_height(2160);
  v->set_max_fps(60);
  v->set_encoder_name("NVIDIA NVENC");
  return c;
}

constexpr auto kWifiOneWay = std::chrono::microseconds(10'000);

// From the dial to both ends having exchanged and read their Hellos, in the order every session
// starts with (the dialler opens the control stream and writes its Hello, opens the input stream
// and writes its preface; the acceptor answers with its Hello once it has read both), each end
// trusting the other as soon as its connection is up, as the agent does once it has pinned the
// peer. `proving`: both ends hold the other to the proving limits until then, as the agent's do.
double session_start_ms(bool proving) {
  static const Identity dialler = *generate_identity_cert(), acceptor = *generate_identity_cert();
  double ms = 0;
  run([&]() -> asio::awaitable<void> {
    auto scfg = *server_crypto_config(acceptor);
    auto ccfg = *client_crypto_config(dialler, kAlpnSession);
    if (proving) {
      scfg.transport.until_trusted = ProvingLimits{};
      ccfg.transport.until_trusted = ProvingLimits{};
    }
    auto server = *Endpoint::bind(lo(), scfg);
    auto client = *Endpoint::bind(lo(), std::nullopt);
    DelayRelay relay(*server.local_address(), kWifiOneWay);
    using namespace asio::experimental::awaitable_operators;
    const auto t0 = Clock::now();
    auto dial = [&]() -> asio::awaitable<bool> {
      auto c = co_await client.connect(relay.address(), ccfg);
      if (!c) co_return false;
      c->trust();
      auto control = co_await c->open_bidi();
      if (!control || !co_await write_frame(control->send, full_hello(to_string(dialler.device_id)))) co_return false;
      auto input = co_await c->open_bidi();
      const std::byte preface{cv::proto::INPUT_STREAM_PREFACE};
      if (!input || !co_await input->send.write_all(std::span(&preface, 1))) co_return false;
      const bool ok = (co_await read_hello(control->recv)).has_value();
      c->close(0, "done");
      co_return ok;
    };
    auto accept = [&]() -> asio::awaitable<bool> {
      auto c = co_await server.accept();
      if (!c) co_return false;
      c->trust();
      auto control = co_await c->accept_bidi();
      if (!control || !co_await read_hello(control->recv)) co_return false;
      auto input = co_await c->accept_bidi();
      std::array<std::byte, 1> preface{};
      if (!input || !co_await input->recv.read_exact(preface)) co_return false;
      if (!co_await write_frame(control->send, full_hello(to_string(acceptor.device_id)))) co_return false;
      // Until the dialler has it: it closes the connection then.
      (void)co_await c->closed();
      co_return true;
    };
    auto [dialled, accepted] = co_await (dial() && accept());
    if (dialled && accepted) ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  });
  return ms;
}

void compare_session_start() {
  constexpr int kRounds = 10;
  std::vector<double> proving, never;
  for (int i = 0; i < kRounds; ++i) {
    // Which goes first alternates.
    if (i % 2 == 0) proving.push_back(session_start_ms(true));
    never.push_back(session_start_ms(false));
    if (i % 2 == 1) proving.push_back(session_start_ms(true));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double rtt_ms = 2 * std::chrono::duration<double, std::milli>(kWifiOneWay).count();
  const double added = median(proving) - median(never);
  fmt::print("session start at a {:.0f} ms round trip, dial to both Hellos read, {} interleaved runs each (min / median / max):\n"
             "  proving until trusted {} ms, never proving {} ms; the proving limits add {:.1f} ms, {:.2f} round trips "
             "(target <= 1)\n",
             rtt_ms, kRounds, Runs::range(proving, "{:.1f}"), Runs::range(never, "{:.1f}"), added, added / rtt_ms);
}

void BM_Transport(benchmark::State& state) {
  QuicPeer peer, plain;
  if (!cv::bench::start_quic_peer(peer, serve_stream) || !cv::bench::start_quic_peer(plain, serve_stream, false)) {
    state.SkipWithError("peer process did not start");
    return;
  }
  // CV_BENCH_ONLY=bulk|trusted|start|rtt|handshake|ngtcp2 runs one QUIC figure alone (for profiling).
  const char* only = std::getenv("CV_BENCH_ONLY");
  if (only) {
    const std::string_view part(only);
    for (auto _ : state) {
      if (part == "bulk") {
        const double q = quic_bulk_mib_s(peer);
        fmt::print("quic bulk {:.0f} MiB/s, cpu both ends {:.2f} ms/MiB\n", q, g_quic_bulk_cpu * 1e3 / (kBulk >> 20));
      }
      if (part == "trusted") compare_trusted(peer, plain);
      if (part == "start") compare_session_start();
      if (part == "rtt") {
        auto r = quic_rtt_us(peer);
        fmt::print("quic 64-byte round trip median {:.1f} us p99 {:.1f} us\n", r.median, r.p99);
      }
      if (part == "handshake") fmt::print("quic handshake median {:.2f} ms\n", handshake_ms(peer).median);
      if (part == "ngtcp2") {
        if (auto r = ngtcp2_examples_bulk()) {
          fmt::print("ngtcp2 example programs bulk {:.0f} MiB/s, cpu both ends {:.2f} ms/MiB\n", r->mib_s, r->cpu_s * 1e3 / (kBulk >> 20));
        }
      }
    }
    return;
  }
  for (auto _ : state) {
    double q = quic_bulk_mib_s(peer), t = tcp_bulk_mib_s();
    const auto ref = ngtcp2_examples_bulk();
    auto qr = quic_rtt_us(peer);
    auto ur = udp_rtt_us();
    auto hs = handshake_ms(peer);
    const double ours_ms = g_quic_bulk_cpu * 1e3 / (kBulk >> 20);
    if (ref) {
      const double theirs_ms = ref->cpu_s * 1e3 / (kBulk >> 20);
      fmt::print("bulk 256 MiB, one stream, against ngtcp2's own programs (gtlsserver -> gtlsclient): ours {:.0f} MiB/s, "
                 "theirs {:.0f} MiB/s, ratio {:.2f} (target >= 1.0); cpu both ends ours {:.2f} ms/MiB, theirs {:.2f} ms/MiB, "
                 "ratio {:.2f} (target <= 1.0)\n",
                 q, ref->mib_s, q / ref->mib_s, ours_ms, theirs_ms, ours_ms / theirs_ms);
      state.counters["ngtcp2_MiBps"] = ref->mib_s;
      state.counters["ngtcp2_cpu_ratio"] = ours_ms / theirs_ms;
    } else {
      fmt::print("ngtcp2's example programs did not run (packages ngtcp2-server, ngtcp2-client, gnutls-bin): no reference\n");
    }
    fmt::print("cpu at line rate, both ends: {:.2f} ms/MiB (target <= 1.0)\n", ours_ms);
    fmt::print("bulk 256 MiB, one stream (context only): quic {:.0f} MiB/s, tcp {:.0f} MiB/s, ratio {:.2f}\n", q, t, q / t);
    fmt::print("64-byte round trip: quic median {:.1f} us p99 {:.1f} us; udp echo median {:.1f} us p99 {:.1f} us; ratio {:.2f}\n",
               qr.median, qr.p99, ur.median, ur.p99, qr.median / ur.median);
    fmt::print("handshake to first stream byte, {} dials: median {:.2f} ms, p99 {:.2f} ms\n", kHandshakes, hs.median, hs.p99);
    fmt::print("cpu, both ends: bulk quic {:.2f} ms/MiB, tcp {:.2f} ms/MiB, ratio {:.2f}; round trip quic {:.1f} us, udp {:.1f} us, ratio {:.2f}\n",
               g_quic_bulk_cpu * 1e3 / (kBulk >> 20), g_tcp_bulk_cpu * 1e3 / (kBulk >> 20), g_tcp_bulk_cpu / g_quic_bulk_cpu,
               g_quic_rtt_cpu * 1e6, g_udp_rtt_cpu * 1e6, g_quic_rtt_cpu / g_udp_rtt_cpu);
    compare_trusted(peer, plain);
    compare_session_start();
    state.counters["quic_MiBps"] = q;
    state.counters["tcp_MiBps"] = t;
    state.counters["bulk_ratio"] = q / t;
    state.counters["rtt_ratio"] = qr.median / ur.median;
    state.counters["handshake_ms"] = hs.median;
    state.counters["bulk_cpu_ratio"] = g_tcp_bulk_cpu / g_quic_bulk_cpu;
  }
}
BENCHMARK(BM_Transport)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
