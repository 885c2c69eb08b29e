// display-probe: drives display control by hand, on this machine's display system (natively the
// simulated machine of the agent's data folder, CORVANE_DATA_ROOT).
//
//   display-probe status | save | enable WxH@HZ [HINT] | focus SCREEN [only] | scale SCREEN PCT
//   display-probe restore [FILE] | disable | recover | lid on|off
//   display-probe session start WxH@HZ [--scale PCT] [--only]   (ends on "end" or end of input)
//   display-probe session end                                    (finishes whatever the files hold)
//   display-probe sim FAULT...                                   (native: the machine's side)
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "config/paths.hpp"
#include "display/facility.hpp"
#include "display/lid_override.hpp"
#include "display/session.hpp"
#include "display/state_files.hpp"

#ifdef _WIN32
#include "platform-windows/display/win_display_calls.hpp"
#include "platform-windows/power/win_power.hpp"
#else
#include "platform-sim/process_probe.hpp"
#include "platform-sim/sim_display.hpp"
#endif

namespace {

using namespace cv;
using namespace cv::display;

int fail(const std::string& what) {
  fmt::print(stderr, "error: {}\n", what);
  return 1;
}

std::optional<platform::Mode> parse_mode(const std::string& s) {
  unsigned w = 0, h = 0, hz = 0;
  char x = 0, at = 0;
  if (std::sscanf(s.c_str(), "%u%c%u%c%u", &w, &x, &h, &at, &hz) != 5 || x != 'x' || at != '@') return std::nullopt;
  return platform::Mode{w, h, hz};
}

int run(const std::vector<std::string>& a) {
  if (a.empty()) return fail("usage: display-probe status|save|enable|focus|scale|restore|disable|session|recover|lid|sim");
  // What the display code warns of (a backup set aside, a restore that could not finish) goes
  // to standard error; the probe keeps no log files.
  log::LogSetup ls;
  ls.level_text = "info";
  ls.to_file = false;
  auto log_guard = log::init_logging(ls);
  if (!log_guard) fmt::print(stderr, "logging: {}\n", log_guard.error().display());
  const auto paths = config::resolve_agent_paths();
  std::error_code ec;
  std::filesystem::create_directories(paths.data_dir, ec);
  const auto topology = paths.data_dir / "topology.json";
#ifdef _WIN32
  auto calls = std::make_shared<platform::win::WinDisplayCalls>();
  auto schemes = std::make_shared<platform::win::WinPowerSchemes>();
  const auto lid_backup = platform::win::default_lid_backup_path();
  ProcessProbe probe = platform::win::probe_process;
  const std::uint32_t own_pid = platform::win::current_process_id();
#else
  auto calls = std::make_shared<platform::sim::SimDisplaySystem>(paths.data_dir);
  auto schemes = calls;
  const auto lid_backup = paths.data_dir / "velmora" / "Corvane" / "lid-backup.json";
  ProcessProbe probe = platform::sim::probe_process;
  const std::uint32_t own_pid = platform::sim::current_process_id();
#endif
  auto facility = std::make_shared<DisplayFacility>(calls, vdd_settings_dir(*calls));
  auto owner = [probe](std::uint32_t pid, std::uint64_t started) { return marker_owner_alive(pid, started, probe); };
  const std::string& cmd = a[0];
  auto report = [](const std::expected<void, platform::PlatformError>& r, std::string_view ok) {
    if (!r) return fail(r.error().display());
    fmt::print("{}\n", ok);
    return 0;
  };

  if (cmd == "status") {
    fmt::print("virtual display: {}\n", facility->virtual_display_status() ? "usable" : "not usable");
    for (const auto& s : calls->screens()) {
      fmt::print("screen {} {}@{},{} {}x{} scale {:.2f}{}\n", s.id, s.name, s.x, s.y, s.width, s.height, s.scale,
                 s.primary ? " primary" : "");
    }
    return 0;
  }
  if (cmd == "save") {
    auto t = facility->save_topology();
    if (!t) return fail(t.error().display());
    fmt::print("{}\n", *t);
    return 0;
  }
  if (cmd == "enable" && a.size() >= 2) {
    auto m = parse_mode(a[1]);
    if (!m) return fail("mode as WxH@HZ");
    auto id = facility->enable_virtual_display(*m, a.size() > 2 ? std::optional<std::string>(a[2]) : std::nullopt);
    if (!id) return fail(id.error().display());
    fmt::print("screen {}\n", *id);
    return 0;
  }
  if (cmd == "focus" && a.size() >= 2) {
    return report(facility->apply_focus_configuration(std::stoul(a[1]), a.size() > 2 && a[2] == "only"), "focused");
  }
  if (cmd == "scale" && a.size() >= 3) {
    auto s = facility->set_virtual_scale(std::stoul(a[1]), std::stoul(a[2]));
    if (!s) return fail(s.error().display());
    fmt::print("scale {}\n", *s);
    return 0;
  }
  if (cmd == "restore") {
    std::string text;
    if (a.size() > 1) {
      auto t = read_file(a[1]);
      if (!t) return fail("cannot read " + a[1]);
      text = *t;
    }
    return report(facility->restore_topology(text), "restored");
  }
  if (cmd == "disable") return report(facility->disable_virtual_display(), "disabled");
  if (cmd == "recover") {
    auto r = recover_display_state(topology, facility, {}, owner, own_pid);
    if (!r) return fail(r.error().display());
    fmt::print("{}\n", r->debug());
    return 0;
  }
  if (cmd == "lid" && a.size() == 2 && (a[1] == "on" || a[1] == "off")) {
    return report(set_lid_action(*schemes, lid_backup, a[1] == "on"), "lid " + a[1]);
  }
  if (cmd == "session" && a.size() >= 2 && a[1] == "end") {
    const auto p = session_paths(topology);
    auto marker = read_focus_marker(p.marker).value_or(FocusMarker{"focus", own_pid, 0, false});
    return report(restore_after_focus(facility, p, {}, read_topology_file(p.topology), marker), "session ended");
  }
  if (cmd == "session" && a.size() >= 3 && a[1] == "start") {
    auto m = parse_mode(a[2]);
    if (!m) return fail("mode as WxH@HZ");
    FocusDisplayOptions o;
    for (std::size_t i = 3; i < a.size(); ++i) {
      if (a[i] == "--only") o.disable_internal = true;
      if (a[i] == "--scale" && i + 1 < a.size()) o.scale_percent = std::stoul(a[++i]);
    }
    FocusDisplaySession s(topology, {}, facility, owner, process_session_env(own_pid));
    auto id = s.start_focus_session(*m, o);
    if (!id) return fail(id.error().display());
    fmt::print("session started screen={}\n", *id);
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line) && line != "end";) {
    }
    return report(s.end_focus_session(), "session ended");
  }
#ifndef _WIN32
  if (cmd == "sim" && a.size() >= 2) {
    std::string line = a[1];
    for (std::size_t i = 2; i < a.size(); ++i) line += " " + a[i];
    if (!calls->inject_fault(line)) return fail("unknown machine change: " + line);
    fmt::print("{}\n", calls->layout());
    return 0;
  }
#endif
  return fail("unknown command: " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
