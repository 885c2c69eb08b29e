#include "platform-sim/sim_desktop_driver.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "platform-sim/script_follower.hpp"
#include "platform-sim/sim_facilities.hpp"

namespace cv::platform::sim {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto kPoll = 10ms;
// How often an idle driver looks for new script lines (and whether it is asked to stop).
constexpr auto kScriptPoll = 50ms;
constexpr auto kWaitLimit = 60s;

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

template <class T>
std::optional<T> number(const std::string& s) {
  T v{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

template <class Set>
std::string joined(const Set& set) {
  std::string out;
  for (const auto& v : set) {
    if (!out.empty()) out += ',';
    out += std::to_string(static_cast<int>(v));
  }
  return out;
}

std::string locks_text(const LockKeys& k) {
  std::string out;
  for (const auto& [on, name] : {std::pair{k.caps, "caps"}, std::pair{k.num, "num"}, std::pair{k.scroll, "scroll"}}) {
    if (!on) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

std::optional<LockKeys> parse_locks(const std::string& text) {
  LockKeys k;
  if (text == "none") return k;
  std::istringstream in(text);
  for (std::string name; std::getline(in, name, ',');) {
    if (name == "caps") k.caps = true;
    else if (name == "num") k.num = true;
    else if (name == "scroll") k.scroll = true;
    else return std::nullopt;
  }
  return k;
}

}  // namespace

SimDesktopDriver::SimDesktopDriver(std::shared_ptr<SimDesktop> desktop, std::shared_ptr<SimCapture> capture,
                                   std::shared_ptr<SimInjector> injector, std::filesystem::path script,
                                   std::filesystem::path record)
    : desktop_(std::move(desktop)), capture_(std::move(capture)), injector_(std::move(injector)),
      script_(std::move(script)), record_(std::move(record)) {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

std::optional<SimDesktopDriver::Live> SimDesktopDriver::live() const {
  Live l{desktop_.lock(), capture_.lock(), injector_.lock()};
  if (!l.desktop || !l.capture || !l.injector) return std::nullopt;
  return l;
}

SimDesktopDriver::~SimDesktopDriver() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SimDesktopDriver::run(std::stop_token st) {
  std::ofstream out(record_, std::ios::app);
  std::string last_state;
  const auto flush_record = [&] {
    const auto l = live();
    if (!l) return;
    for (const auto& c : l->injector->take_calls()) out << "inject " << to_string(c) << '\n';
    const auto cur = l->desktop->cursor();
    const auto state = fmt::format("state cursor={},{} keys={} buttons={} mode={} capture={} pressed={} locks={}",
                                   cur.x, cur.y, joined(l->desktop->held_keys()), joined(l->desktop->held_buttons()),
                                   static_cast<int>(l->capture->mode()), l->capture->running() ? 1 : 0,
                                   joined(l->capture->desktop_keys()), locks_text(l->desktop->lock_keys()));
    if (state != last_state) {
      out << state << '\n';
      last_state = state;
    }
    out.flush();
  };
  // Sleeps until `until`, writing the record anew whenever the desktop changed (not on a timer:
  // an idle desktop costs nothing); false once the driver is asked to stop.
  const auto idle_until = [&](steady::time_point until) {
    while (!st.stop_requested()) {
      const auto desktop = desktop_.lock();
      const auto seen = desktop ? desktop->changes() : 0;
      flush_record();
      const auto now = steady::now();
      if (now >= until) return true;
      const auto wake = std::min<steady::time_point>(until, now + kScriptPoll);
      if (desktop)
        desktop->wait_change(seen, wake);
      else
        std::this_thread::sleep_until(wake);
    }
    return false;
  };
  const auto wait_for = [&](const std::string& what, auto&& done) {
    const auto until = steady::now() + kWaitLimit;
    while (!st.stop_requested()) {
      if (const auto l = live(); !l || done(*l)) return;
      if (steady::now() >= until) {
        out << "error wait " << what << " timed out\n";
        return;
      }
      if (!idle_until(steady::now() + kPoll)) return;
    }
  };

  const auto execute = [&](const std::string& line) {
    const auto w = words(line);
    if (w.empty() || w[0].starts_with('#')) return;
    const auto bad = [&] { out << "error unreadable line: " << line << '\n'; };
    const auto& op = w[0];
    if (op == "move" && w.size() >= 3) {
      const auto dx = number<std::int32_t>(w[1]), dy = number<std::int32_t>(w[2]);
      const auto count = w.size() > 3 ? number<unsigned>(w[3]) : std::optional<unsigned>(1);
      const auto hz = w.size() > 4 ? number<unsigned>(w[4]) : std::optional<unsigned>(1000);
      if (!dx || !dy || !count || !hz || *hz == 0) return bad();
      const auto period = std::chrono::nanoseconds(1'000'000'000LL / *hz);
      const auto start = steady::now();
      auto next_flush = start;
      for (unsigned i = 0; i < *count && !st.stop_requested(); ++i) {
        std::this_thread::sleep_until(start + period * i);
        const auto l = live();
        if (!l) return;
        l->capture->feed(user::Move{*dx, *dy});
        if (steady::now() >= next_flush) {
          flush_record();
          next_flush = steady::now() + kPoll;
        }
      }
    } else if ((op == "key" || op == "button") && w.size() == 3 && (w[2] == "down" || w[2] == "up")) {
      const bool down = w[2] == "down";
      const auto l = live();
      if (!l) return;
      if (op == "key") {
        const auto hid = number<std::uint16_t>(w[1]);
        if (!hid) return bad();
        l->capture->feed(user::Key{*hid, down});
      } else {
        const auto b = number<std::uint8_t>(w[1]);
        if (!b) return bad();
        l->capture->feed(user::Button{*b, down});
      }
    } else if (op == "cursor" && w.size() == 3) {
      const auto x = number<std::int32_t>(w[1]), y = number<std::int32_t>(w[2]);
      if (!x || !y) return bad();
      if (const auto l = live()) l->desktop->set_cursor(*x, *y);
    } else if (op == "locks" && w.size() == 2) {
      const auto k = parse_locks(w[1]);
      if (!k) return bad();
      if (const auto l = live()) l->desktop->set_lock_keys(*k);
    } else if (op == "sleep" && w.size() == 2) {
      const auto ms = number<unsigned>(w[1]);
      if (!ms) return bad();
      idle_until(steady::now() + std::chrono::milliseconds(*ms));
    } else if (op == "wait" && w.size() == 2) {
      if (w[1] == "capture") {
        wait_for(w[1], [](const Live& l) { return l.capture->running(); });
      } else if (w[1] == "remote") {
        wait_for(w[1], [](const Live& l) { return l.capture->mode() == CaptureMode::Remote; });
      } else if (w[1] == "local") {
        wait_for(w[1], [](const Live& l) { return l.capture->mode() == CaptureMode::Local; });
      } else {
        return bad();
      }
    } else if (op == "mark" && w.size() >= 2) {
      flush_record();
      out << "mark " << line.substr(line.find(w[1])) << '\n';
    } else {
      return bad();
    }
    flush_record();
  };

  // Follow the script as the test appends to it; only complete lines run.
  follow_script_lines(
      script_, st, [&] { return live().has_value(); }, execute, [&] { idle_until(steady::now() + kScriptPoll); });
  flush_record();
}

std::unique_ptr<SimDesktopDriver> driver_from_environment(const Platform& platform,
                                                          const std::filesystem::path& data_dir) {
  const char* script = std::getenv(kSimScriptVariable);
  if (!script || !*script) return nullptr;
  const auto screens = std::dynamic_pointer_cast<SimDesktopScreens>(platform.screens);
  const auto capture = std::dynamic_pointer_cast<SimCapture>(platform.input_capture);
  const auto injector = std::dynamic_pointer_cast<SimInjector>(platform.input_injector);
  if (!screens || !capture || !injector) return nullptr;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  return std::make_unique<SimDesktopDriver>(screens->desktop(), capture, injector, script, data_dir / kSimRecordFile);
}

}  // namespace cv::platform::sim
