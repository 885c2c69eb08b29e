// Mouse motion at 1000 Hz from the PC's capture to the laptop's injector: two engines in one
// process, each on a simulated desktop, in a real session over QUIC on loopback. Prints the
// latency of each motion from the capture to the injection (p50, p99, max) and the drops,
// beside two references measured in the same run at the same rate: a plain UDP echo on loopback,
// and the floor of our own path: the three thread hand-overs a motion makes (capture to the PC
// engine, that engine to the network thread, the network thread to the laptop engine) through the
// project's own channels, with no work between them.
//
// Both are measured twice: with the threads free to run on any CPU, and with every thread of
// the process on one CPU. On a virtual machine, waking a thread on an idle virtual CPU can take
// milliseconds (the host has to run that CPU again). A motion is handed from the capture to the
// PC engine, the network thread and the laptop engine, three wake-ups that each can pay that,
// while the echo's ping-pong stays on one CPU. The one-CPU figures show the cost of our own path without it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <sched.h>

#include "base/channel.hpp"
#include "config/config.hpp"
#include "engine/handle.hpp"
#include "input/engine/input_feature.hpp"
#include "net/testing/free_port.hpp"
#include "engine/net_layer.hpp"
#include "engine/runtime.hpp"
#include "engine/session_events.hpp"
#include "engine/startup.hpp"
#include "platform-sim/sim_desktop.hpp"
#include "platform-sim/sim_platform.hpp"
#include "tests/input/pair_roots.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
namespace sim = cv::platform::sim;

constexpr unsigned kRate = 1000;
constexpr unsigned kCount = 5000;

// The laptop's injector with the time of every relative motion it was handed.
class TimedInjector final : public cv::platform::InputInjector {
public:
  explicit TimedInjector(std::shared_ptr<sim::SimInjector> inner) : inner_(std::move(inner)) {}
  void key(std::uint16_t c, bool d) override { inner_->key(c, d); }
  void move_relative(std::int32_t dx, std::int32_t dy) override {
    {
      std::lock_guard lk(mu_);
      moves_.push_back(steady::now());
    }
    inner_->move_relative(dx, dy);
  }
  void move_absolute(std::int32_t x, std::int32_t y) override {
    entered_ = true;
    inner_->move_absolute(x, y);
  }
  void button(cv::platform::MouseButton b, bool d) override { inner_->button(b, d); }
  void wheel(std::int32_t dx, std::int32_t dy) override { inner_->wheel(dx, dy); }
  void release_all() override { inner_->release_all(); }
  cv::platform::LockKeys lock_keys() override { return inner_->lock_keys(); }

  std::vector<steady::time_point> moves() const {
    std::lock_guard lk(mu_);
    return moves_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    moves_.clear();
  }
  bool entered() const { return entered_; }

private:
  std::shared_ptr<sim::SimInjector> inner_;
  mutable std::mutex mu_;
  std::vector<steady::time_point> moves_;
  std::atomic<bool> entered_{false};
};

// The real network layer, without the LAN announcement: the two engines find each other
// through the addresses their peer entries name.
class LoopbackNet final : public cv::engine::NetLayer {
public:
  explicit LoopbackNet(std::shared_ptr<cv::engine::NetLayer> inner) : inner_(std::move(inner)) {}
  std::expected<LoadedIdentity, cv::net::NetError> load_identity(const std::filesystem::path& f,
                                                                 const cv::platform::SecretStore* s) override {
    return inner_->load_identity(f, s);
  }
  std::expected<std::shared_ptr<cv::engine::PeerDirectory>, cv::net::NetError> load_peers(
      const std::filesystem::path& f) override {
    return inner_->load_peers(f);
  }
  std::expected<std::shared_ptr<cv::engine::EndpointPort>, cv::net::NetError> bind_endpoint(
      const LoadedIdentity& id, const std::shared_ptr<cv::engine::PeerDirectory>& p,
      const asio::ip::udp::endpoint& a) override {
    return inner_->bind_endpoint(id, p, a);
  }
  std::expected<std::shared_ptr<cv::engine::DiscoveryPort>, cv::net::NetError> start_mdns(const std::string&) override {
    return std::unexpected(cv::net::NetError::discovery("no LAN announcement in this benchmark"));
  }
  std::expected<void, cv::net::NetError> start_browser(cv::engine::DiscoveryPort&,
                                                       std::function<bool(cv::engine::DiscoveryNews)>) override {
    return {};
  }

private:
  std::shared_ptr<cv::engine::NetLayer> inner_;
};

struct Side {
  cv::test::PairSide pair;
  cv::platform::Platform platform;
  std::shared_ptr<sim::SimDesktop> desktop;
  std::shared_ptr<sim::SimCapture> capture;
  std::shared_ptr<TimedInjector> injector;
  cv::engine::EngineRuntime rt;
  std::optional<cv::engine::EngineHandle> handle;
};

bool start(Side& s, bool pc) {
  const auto paths = cv::config::paths_from_root(s.pair.root);
  s.platform = sim::build_sim_platform(paths.config_dir / "keys");
  s.desktop = std::static_pointer_cast<sim::SimDesktopScreens>(s.platform.screens)->desktop();
  s.capture = std::static_pointer_cast<sim::SimCapture>(s.platform.input_capture);
  s.injector = std::make_shared<TimedInjector>(std::static_pointer_cast<sim::SimInjector>(s.platform.input_injector));
  s.platform.input_injector = s.injector;

  cv::engine::EngineArgs args;
  args.paths = paths;
  args.config = cv::config::default_config();
  args.config.device.name = s.pair.name;
  args.config.device.input_source = pc;
  args.config.device.headset_sink = pc;
  args.config.device.stream_source = !pc;
  args.config.device.onboarding_done = true;
  args.config.network.port = s.pair.port;
  args.platform = s.platform;
  args.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), s.pair.port);
  args.blocking = s.rt.blocking().get_executor();
  args.net = std::make_shared<LoopbackNet>(cv::engine::make_net_layer());
  cv::engine::install_session(args);
  args.features = {std::make_shared<cv::input::InputFeature>()};
  s.rt.start();
  auto started = asio::co_spawn(s.rt.io(), cv::engine::engine_run(std::move(args)), asio::use_future).get();
  if (!started) {
    fmt::print(stderr, "{}: engine failed to start: {}\n", s.pair.name, started.error().display());
    return false;
  }
  s.handle = std::move(*started);
  return true;
}

void stop(Side& s) {
  if (s.handle) {
    cv::engine::request_shutdown(*s.handle);
    const auto until = steady::now() + 20s;
    while (!s.handle->events.is_closed() && steady::now() < until) std::this_thread::sleep_for(10ms);
  }
  s.rt.stop();
}

template <class P>
bool wait_until(P pred, steady::duration limit) {
  const auto until = steady::now() + limit;
  while (steady::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t drops = 0;
};

Figures figures(std::vector<double> us, std::size_t sent) {
  Figures f;
  f.drops = sent - us.size();
  if (us.empty()) return f;
  std::ranges::sort(us);
  const auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1) + 0.5)]; };
  f.p50 = at(0.5);
  f.p99 = at(0.99);
  f.max = us.back();
  return f;
}

double micros(steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One UDP datagram every millisecond to an echo thread on loopback; the round trip of each.
Figures udp_echo() {
  asio::io_context io;
  asio::ip::udp::socket server(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  client.connect(server.local_endpoint());
  std::atomic<bool> done{false};
  std::jthread echo([&] {
    std::array<char, 64> buf{};
    asio::ip::udp::endpoint from;
    while (!done) {
      std::error_code ec;
      const auto n = server.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      server.send_to(asio::buffer(buf.data(), n), from, 0, ec);
    }
  });
  std::vector<double> rtt;
  std::array<char, 32> out{};
  std::array<char, 64> in{};
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kRate);
  const auto begin = steady::now();
  for (unsigned i = 0; i < kCount; ++i) {
    std::this_thread::sleep_until(begin + period * i);
    const auto t0 = steady::now();
    std::error_code ec;
    client.send(asio::buffer(out), 0, ec);
    if (ec) continue;
    client.receive(asio::buffer(in), 0, ec);
    if (!ec) rtt.push_back(micros(steady::now() - t0));
  }
  done = true;
  std::error_code ec;
  client.send(asio::buffer(out), 0, ec);  // wakes the echo thread so it sees `done`
  echo.join();
  return figures(std::move(rtt), kCount);
}

// The floor: a feeding thread and three io_context threads in a row, each hop one channel, as the
// motion goes from the capture to the PC engine, to the network thread and to the laptop engine.
Figures handover_floor() {
  using Chan = cv::UnboundedMpsc<steady::time_point>;
  asio::io_context pc_engine, net, laptop_engine;
  auto [to_pc, pc_rx] = Chan::create();
  auto [to_net, net_rx] = Chan::create();
  auto [to_laptop, laptop_rx] = Chan::create();
  const auto relay = [](Chan::Receiver rx, Chan::Sender tx) -> asio::awaitable<void> {
    while (auto t = co_await rx.recv()) tx.send(*t);
  };
  std::mutex mu;
  std::vector<double> latency;
  latency.reserve(kCount);
  asio::co_spawn(pc_engine, relay(std::move(pc_rx), std::move(to_net)), asio::detached);
  asio::co_spawn(net, relay(std::move(net_rx), std::move(to_laptop)), asio::detached);
  // What the coroutines use comes as arguments: a lambda's captures end with the full expression.
  const auto sink = [](Chan::Receiver rx, std::mutex* mu, std::vector<double>* out) -> asio::awaitable<void> {
    while (auto t = co_await rx.recv()) {
      const auto us = micros(steady::now() - *t);
      std::lock_guard lk(*mu);
      out->push_back(us);
    }
  };
  asio::co_spawn(laptop_engine, sink(std::move(laptop_rx), &mu, &latency), asio::detached);
  std::vector<std::jthread> threads;
  for (auto* io : {&pc_engine, &net, &laptop_engine})
    threads.emplace_back([io] {
      auto work = asio::make_work_guard(*io);  // a coroutine parked on a channel is no work of its own
      io->run();
    });

  const auto period = std::chrono::nanoseconds(1'000'000'000 / kRate);
  const auto begin = steady::now();
  for (unsigned i = 0; i < kCount; ++i) {
    std::this_thread::sleep_until(begin + period * i);
    to_pc.send(steady::now());
  }
  wait_until([&] {
    std::lock_guard lk(mu);
    return latency.size() >= kCount;
  }, 2s);
  for (auto* io : {&pc_engine, &net, &laptop_engine}) io->stop();
  for (auto& t : threads) t.join();
  std::lock_guard lk(mu);
  return figures(std::move(latency), kCount);
}

// Feeds kCount motions at kRate into the PC's capture and times each at the laptop's injector.
Figures measure_motion(Side& pc, Side& laptop) {
  laptop.injector->clear();
  // Back and forth by one count, so the laptop's pointer stays clear of its edges.
  std::vector<steady::time_point> fed;
  fed.reserve(kCount);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kRate);
  const auto begin = steady::now();
  for (unsigned i = 0; i < kCount; ++i) {
    std::this_thread::sleep_until(begin + period * i);
    fed.push_back(steady::now());
    pc.capture->feed(sim::user::Move{i % 2 == 0 ? 1 : -1, 0});
  }
  wait_until([&] { return laptop.injector->moves().size() >= kCount; }, 2s);
  const auto moves = laptop.injector->moves();
  std::vector<double> latency;
  for (std::size_t i = 0; i < std::min(moves.size(), fed.size()); ++i) latency.push_back(micros(moves[i] - fed[i]));
  return figures(latency, kCount);
}

// Sets the CPU mask of every thread of this process; threads started later inherit the caller's.
bool set_all_threads(const cpu_set_t& mask) {
  bool ok = true;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const auto tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
    ok &= ::sched_setaffinity(tid, sizeof mask, &mask) == 0;
  }
  return ok && !ec;
}

// Moves every thread to the first CPU this process may use; returns the mask to go back to.
std::optional<cpu_set_t> pin_to_one_cpu() {
  cpu_set_t saved;
  if (::sched_getaffinity(0, sizeof saved, &saved) != 0) return std::nullopt;
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved)) ++cpu;
  if (cpu == CPU_SETSIZE) return std::nullopt;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (set_all_threads(one)) return saved;
  set_all_threads(saved);
  return std::nullopt;
}

}  // namespace

int main() {
  const auto base = std::filesystem::temp_directory_path() /
                    fmt::format("cv-input-bench-{}", steady::now().time_since_epoch().count());
  Side pc, laptop;
  pc.pair = {base / "pc", cv::net::testing::free_udp_port(), "pc", {}};
  laptop.pair = {base / "laptop", cv::net::testing::free_udp_port(), "laptop", {}};
  int code = 0;
  if (auto r = cv::test::pair_roots(pc.pair, laptop.pair); !r) {
    fmt::print(stderr, "pairing the data roots failed: {}\n", r.error());
    return 1;
  }
  if (!start(pc, true) || !start(laptop, false)) {
    stop(pc);
    stop(laptop);
    return 1;
  }
  const auto cleanup = [&] {
    stop(pc);
    stop(laptop);
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  };
  if (!wait_until([&] { return pc.capture->running(); }, 60s)) {
    fmt::print(stderr, "no session within 60 s\n");
    cleanup();
    return 1;
  }
  // Across the PC's right edge onto the laptop, which is placed there on the first session.
  pc.desktop->set_cursor(1910, 540);
  if (!wait_until([&] {
        pc.capture->feed(sim::user::Move{5, 0});
        return pc.capture->mode() == cv::platform::CaptureMode::Remote;
      }, 10s) ||
      !wait_until([&] { return laptop.injector->entered(); }, 10s)) {
    fmt::print(stderr, "the pointer did not cross to the laptop\n");
    cleanup();
    return 1;
  }
  std::this_thread::sleep_for(100ms);

  const auto input_free = measure_motion(pc, laptop);
  const auto udp_free = udp_echo();
  const auto floor_free = handover_floor();
  std::optional<Figures> input_one, udp_one, floor_one;
  if (const auto saved = pin_to_one_cpu()) {
    input_one = measure_motion(pc, laptop);
    udp_one = udp_echo();
    floor_one = handover_floor();
    set_all_threads(*saved);
  } else {
    fmt::print(stderr, "could not move the threads to one CPU; that run is left out\n");
  }
  cleanup();

  const auto report = [](const char* how, const Figures& input, const Figures& floor, const Figures& udp) {
    fmt::print("{}:\n", how);
    fmt::print("  input motion {} Hz, {} events, capture to injection over QUIC: p50 {:.0f} us, p99 {:.0f} us, max {:.0f} us, drops {}\n",
               kRate, kCount, input.p50, input.p99, input.max, input.drops);
    fmt::print("  floor: the same three thread hand-overs through our channels, no work: p50 {:.0f} us, p99 {:.0f} us, max {:.0f} us, drops {}\n",
               floor.p50, floor.p99, floor.max, floor.drops);
    fmt::print("  reference UDP echo {} Hz, {} datagrams, round trip on loopback: p50 {:.0f} us, p99 {:.0f} us, max {:.0f} us, drops {}\n",
               kRate, kCount, udp.p50, udp.p99, udp.max, udp.drops);
    if (floor.p99 > 0) fmt::print("  ratio p99 input / p99 floor: {:.2f} (target at most 1.5)\n", input.p99 / floor.p99);
    if (udp.p99 > 0) fmt::print("  ratio p99 input / p99 UDP round trip: {:.2f}\n", input.p99 / udp.p99);
  };
  report("threads on any CPU", input_free, floor_free, udp_free);
  if (input_one) report("all threads on one CPU", *input_one, *floor_one, *udp_one);
  if (input_free.drops != 0 || (input_one && input_one->drops != 0)) code = 1;
  return code;
}
