#include "platform-sim/sim_display.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "display/facility.hpp"
#include "display/vdd_settings.hpp"

namespace cv::platform {
// The simulated machine's state file keeps modes as [width, height, hz].
void to_json(nlohmann::json& j, const Mode& m) { j = {m.width, m.height, m.hz}; }
void from_json(const nlohmann::json& j, Mode& m) {
  m = {j.at(0).get<std::uint32_t>(), j.at(1).get<std::uint32_t>(), j.at(2).get<std::uint32_t>()};
}
}  // namespace cv::platform

namespace cv::platform::sim {

namespace ccd = display::ccd;

namespace {

constexpr ccd::Luid kAdapter{0xD1A5, 0};
constexpr std::uint32_t kSources = 4;
constexpr std::uint32_t kPanel = 0x1100;
constexpr std::uint32_t kExternal = 0x1101;
constexpr std::uint32_t kVirtualBase = 0x3100;
constexpr std::int32_t kTechHdmi = 5;
constexpr std::int32_t kErrorBadConfiguration = 1610;
constexpr std::int32_t kDispChangeBadMode = -2;
constexpr std::string_view kStateFile = "sim-display.json";
constexpr std::string_view kRecordFile = "sim-display.log";
constexpr std::uint32_t kScale[12] = {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};

struct Monitor {
  std::uint32_t target = 0;
  std::int32_t tech = 0;
  std::string device_path, friendly;
  bool connected = true;
  std::vector<Mode> modes;
  std::uint16_t edid_mfg = 0, edid_product = 0;
  std::int32_t dpi_min = 0, dpi_max = 0, dpi_cur = 0;
};
struct Active {
  std::uint32_t source = 0, target = 0;
  std::int32_t x = 0, y = 0;
  Mode mode;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Monitor, target, tech, device_path, friendly, connected, modes, edid_mfg, edid_product,
                                   dpi_min, dpi_max, dpi_cur)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Active, source, target, x, y, mode)

Monitor panel() {
  return {kPanel, display::kTechLvds, "\\\\?\\DISPLAY#SIM0A1C#4&1a2b3c4d&0&UID8388688#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}",
          "Built-in Display", true, {{1920, 1080, 60}, {1920, 1080, 48}, {1280, 720, 60}}, 0x4D10, 0x1C0A, -1, 2, 0};
}
Monitor external() {
  return {kExternal, kTechHdmi, "\\\\?\\DISPLAY#DEL41F3#5&2b3c4d5e&0&UID4352#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}",
          "DELL U2720Q", true, {{2560, 1440, 60}, {1920, 1080, 60}}, 0x10AC, 0x41F3, 0, 3, 0};
}

std::string gdi_name(std::uint32_t source) { return fmt::format("\\\\.\\DISPLAY{}", source + 1); }

}  // namespace

struct SimDisplaySystem::State {
  std::vector<Monitor> monitors;
  std::vector<Active> active;
  std::vector<Active> database;
  int device_problem = 22;  // -1: no device node
  bool device_started = false;
  bool store_entry = true;
  std::map<std::string, std::uint32_t> screen_ids;  // by device path, kept across runs
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> schemes;
  std::string active_scheme;
  // Faults.
  int query_122 = 0;
  bool vm_aware_87 = false;
  int refuse_set = 0;
  std::map<std::string, int> hang_ms;  // one-shot, by call
  bool no_appear = false;
  bool scheme_unreadable = false;
  bool not_elevated = false;
  bool sticky_device = false;  // a disable that the class installer accepts but the node ignores
};

namespace {
nlohmann::json state_json(const SimDisplaySystem::State& s);
}

SimDisplaySystem::SimDisplaySystem(std::filesystem::path data_root, SimDisplayOptions options)
    : root_(std::move(data_root)), st_(std::make_unique<State>()) {
  auto& s = *st_;
  bool loaded = false;
  if (auto text = read_file(root_ / kStateFile)) {
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_discarded()) {
      try {
        s.monitors = j.at("monitors").get<std::vector<Monitor>>();
        s.active = j.at("active").get<std::vector<Active>>();
        s.database = j.at("database").get<std::vector<Active>>();
        s.device_problem = j.at("device_problem").get<int>();
        s.device_started = j.at("device_started").get<bool>();
        s.store_entry = j.at("store_entry").get<bool>();
        s.screen_ids = j.at("screen_ids").get<std::map<std::string, std::uint32_t>>();
        s.schemes = j.at("schemes").get<std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>>();
        s.active_scheme = j.at("active_scheme").get<std::string>();
        s.query_122 = j.at("query_122").get<int>();
        s.vm_aware_87 = j.at("vm_aware_87").get<bool>();
        s.refuse_set = j.at("refuse_set").get<int>();
        s.hang_ms = j.at("hang_ms").get<std::map<std::string, int>>();
        s.no_appear = j.at("no_appear").get<bool>();
        s.scheme_unreadable = j.at("scheme_unreadable").get<bool>();
        s.not_elevated = j.at("not_elevated").get<bool>();
        s.sticky_device = j.at("sticky_device").get<bool>();
        loaded = true;
      } catch (const std::exception&) {
        s = State{};
      }
    }
  }
  if (!loaded) {
    s.monitors.push_back(panel());
    s.active.push_back({0, kPanel, 0, 0, {1920, 1080, 60}});
    if (options.external_monitor) {
      s.monitors.push_back(external());
      s.active.push_back({1, kExternal, 1920, 0, {2560, 1440, 60}});
    }
    s.database = s.active;
    s.device_problem = options.device_problem;
    s.store_entry = options.driver_store_entry;
    s.device_started = options.device_problem == 0;
    s.schemes["{381B4222-F694-41F0-9685-FF5BB260DF2E}"] = {1, 1};
    s.active_scheme = "{381B4222-F694-41F0-9685-FF5BB260DF2E}";
    std::error_code ec;
    std::filesystem::create_directories(root_ / "VDDPATH", ec);
    std::lock_guard lk(mu_);
    changed("start");
  }
}

SimDisplaySystem::~SimDisplaySystem() = default;

namespace {

nlohmann::json state_json(const SimDisplaySystem::State& s) {
  return {{"monitors", s.monitors},       {"active", s.active},
          {"database", s.database},       {"device_problem", s.device_problem},
          {"device_started", s.device_started}, {"store_entry", s.store_entry},
          {"screen_ids", s.screen_ids},   {"schemes", s.schemes},
          {"active_scheme", s.active_scheme}, {"query_122", s.query_122},
          {"vm_aware_87", s.vm_aware_87}, {"refuse_set", s.refuse_set},
          {"hang_ms", s.hang_ms},         {"no_appear", s.no_appear},
          {"scheme_unreadable", s.scheme_unreadable}, {"not_elevated", s.not_elevated},
          {"sticky_device", s.sticky_device}};
}

const Monitor* find_monitor(const std::vector<Monitor>& ms, std::uint32_t target) {
  auto it = std::ranges::find_if(ms, [&](const Monitor& m) { return m.target == target; });
  return it == ms.end() ? nullptr : &*it;
}

bool offers(const Monitor& m, std::uint32_t w, std::uint32_t h) {
  return std::ranges::any_of(m.modes, [&](const Mode& x) { return x.width == w && x.height == h; });
}

// Places monitors without a position to the right of everything placed.
void place_right(std::vector<Active>& layout, Active a) {
  std::int32_t right = 0;
  for (const auto& p : layout) right = std::max<std::int32_t>(right, p.x + static_cast<std::int32_t>(p.mode.width));
  a.x = layout.empty() ? 0 : right;
  a.y = 0;
  layout.push_back(a);
}

std::uint32_t free_source(const std::vector<Active>& layout) {
  for (std::uint32_t s = 0; s < kSources; ++s) {
    if (std::ranges::none_of(layout, [&](const Active& a) { return a.source == s; })) return s;
  }
  return kSources;
}

}  // namespace

void SimDisplaySystem::save_locked() { (void)write_file_atomic(root_ / kStateFile, state_json(*st_).dump(2)); }

void SimDisplaySystem::changed(std::string_view what) {
  save_locked();
  std::ofstream(root_ / kRecordFile, std::ios::app) << what << ": " << [&] {
    std::string out;
    auto layout = st_->active;
    std::ranges::stable_sort(layout, [](const Active& a, const Active& b) { return (a.x == 0 && a.y == 0) > (b.x == 0 && b.y == 0); });
    for (const auto& a : layout) {
      const auto* m = find_monitor(st_->monitors, a.target);
      out += fmt::format("{}{}@{},{} {}x{}@{}", out.empty() ? "" : " ", m ? m->friendly : "?", a.x, a.y, a.mode.width,
                         a.mode.height, a.mode.hz);
    }
    return out;
  }() << " device=" << (st_->device_problem < 0 ? std::string("absent") : st_->device_started ? std::string("started") : fmt::format("problem{}", st_->device_problem))
      << "\n";
  if (on_screens_) on_screens_(screens_locked());
}

std::string SimDisplaySystem::layout() const {
  std::lock_guard lk(mu_);
  std::string out;
  auto layout = st_->active;
  std::ranges::stable_sort(layout, [](const Active& a, const Active& b) { return (a.x == 0 && a.y == 0) > (b.x == 0 && b.y == 0); });
  for (const auto& a : layout) {
    const auto* m = find_monitor(st_->monitors, a.target);
    out += fmt::format("{}{}@{},{} {}x{}@{}", out.empty() ? "" : " ", m ? m->friendly : "?", a.x, a.y, a.mode.width,
                       a.mode.height, a.mode.hz);
  }
  return out;
}

bool SimDisplaySystem::hang_on_save() const {
  std::lock_guard lk(mu_);
  return st_->hang_ms.contains("query");
}

void SimDisplaySystem::on_screens(std::function<void(std::vector<ScreenInfo>)> f) {
  std::lock_guard lk(mu_);
  on_screens_ = std::move(f);
  if (on_screens_) on_screens_(screens_locked());
}

bool SimDisplaySystem::inject_fault(const std::string& line) {
  std::lock_guard lk(mu_);
  auto& s = *st_;
  std::string what, arg;
  if (auto sp = line.find(' '); sp != std::string::npos) {
    what = line.substr(0, sp);
    arg = line.substr(sp + 1);
  } else {
    what = line;
  }
  const bool on = arg != "off";
  auto number = [&] { return std::atoi(arg.c_str()); };
  if (what == "query-122") {
    s.query_122 = number();
  } else if (what == "vm-aware-87") {
    s.vm_aware_87 = on;
  } else if (what == "refuse-set") {
    s.refuse_set = number();
  } else if (what == "hang") {
    // "hang enable|disable|query MS"
    auto sp = arg.find(' ');
    s.hang_ms[arg.substr(0, sp)] = sp == std::string::npos ? 600'000 : std::atoi(arg.c_str() + sp + 1);
  } else if (what == "no-appear") {
    s.no_appear = on;
  } else if (what == "scheme-unreadable") {
    s.scheme_unreadable = on;
  } else if (what == "not-elevated") {
    s.not_elevated = on;
  } else if (what == "sticky-device") {
    s.sticky_device = on;
  } else if (what == "external") {
    auto it = std::ranges::find_if(s.monitors, [](const Monitor& m) { return m.target == kExternal; });
    if (on && it == s.monitors.end()) s.monitors.push_back(external());
    if (!on && it != s.monitors.end()) {
      s.monitors.erase(it);
      std::erase_if(s.active, [](const Active& a) { return a.target == kExternal; });
    }
  } else if (what == "device") {
    s.device_problem = arg == "absent" ? -1 : number();
    s.device_started = s.device_problem == 0;
  } else {
    return false;
  }
  changed("fault " + line);
  return true;
}

// ---- CCD

std::int32_t SimDisplaySystem::get_buffer_sizes(std::uint32_t flags, std::uint32_t& paths, std::uint32_t& modes) {
  std::lock_guard lk(mu_);
  const auto& s = *st_;
  if ((flags & ccd::kQdcVirtualModeAware) && s.vm_aware_87) return ccd::kErrorInvalidParameter;
  const bool va = flags & ccd::kQdcVirtualModeAware;
  const std::uint32_t per_path = va ? 3 : 2;
  if (flags & ccd::kQdcAllPaths) {
    paths = kSources * static_cast<std::uint32_t>(s.monitors.size());
  } else {
    paths = static_cast<std::uint32_t>(s.active.size());
  }
  modes = per_path * static_cast<std::uint32_t>(s.active.size());
  return 0;
}

std::int32_t SimDisplaySystem::query_config(std::uint32_t flags, std::uint32_t& npaths, ccd::PathInfo* paths,
                                            std::uint32_t& nmodes, ccd::ModeInfo* modes) {
  int hang = 0;
  {
    std::lock_guard lk(mu_);
    if (auto it = st_->hang_ms.find("query"); it != st_->hang_ms.end()) {
      hang = it->second;
      st_->hang_ms.erase(it);
      save_locked();
    }
  }
  if (hang) std::this_thread::sleep_for(std::chrono::milliseconds(hang));
  std::lock_guard lk(mu_);
  auto& s = *st_;
  if (s.query_122 > 0) {
    --s.query_122;
    save_locked();
    return ccd::kErrorInsufficientBuffer;
  }
  const bool va = (flags & ccd::kQdcVirtualModeAware) != 0;
  if (va && s.vm_aware_87) return ccd::kErrorInvalidParameter;
  std::vector<ccd::PathInfo> out_paths;
  std::vector<ccd::ModeInfo> out_modes;
  auto emit_active = [&](const Active& a, std::size_t clone) {
    const auto* m = find_monitor(s.monitors, a.target);
    ccd::PathInfo p;
    p.source = {kAdapter, a.source, 0, 1};
    p.target.adapter = kAdapter;
    p.target.id = a.target;
    p.target.output_technology = m ? m->tech : 0;
    p.target.rotation = 1;
    p.target.scaling = 1;
    p.target.refresh = {a.mode.hz * 1000, 1000};
    p.target.scanline_ordering = 1;
    p.target.target_available = 1;
    p.target.status_flags = 1;
    p.flags = ccd::kPathActive;
    const auto base = static_cast<std::uint32_t>(out_modes.size());
    ccd::ModeInfo src;
    src.info_type = display::kModeSource;
    src.id = a.source;
    src.adapter = kAdapter;
    src.body.source = {a.mode.width, a.mode.height, 4, {a.x, a.y}};
    out_modes.push_back(src);
    ccd::ModeInfo tgt;
    tgt.info_type = display::kModeTarget;
    tgt.id = a.target;
    tgt.adapter = kAdapter;
    tgt.body.target = {std::uint64_t(a.mode.width) * a.mode.height * a.mode.hz, {a.mode.height * a.mode.hz, 1},
                       {a.mode.hz, 1}, {a.mode.width, a.mode.height}, {a.mode.width + 160, a.mode.height + 40}, 255, 1};
    out_modes.push_back(tgt);
    if (va) {
      ccd::ModeInfo desk;
      desk.info_type = display::kModeDesktop;
      desk.id = a.target;
      desk.adapter = kAdapter;
      const auto w = static_cast<std::int32_t>(a.mode.width), h = static_cast<std::int32_t>(a.mode.height);
      desk.body.desktop = {{w, h}, {0, 0, w, h}, {0, 0, w, h}};
      out_modes.push_back(desk);
      p.source.mode_info_idx = base << 16 | static_cast<std::uint32_t>(clone);
      p.target.mode_info_idx = (base + 1) << 16 | (base + 2);
    } else {
      p.source.mode_info_idx = base;
      p.target.mode_info_idx = base + 1;
    }
    out_paths.push_back(p);
  };
  for (std::size_t i = 0; i < s.active.size(); ++i) emit_active(s.active[i], i);
  if (flags & ccd::kQdcAllPaths) {
    for (std::uint32_t src = 0; src < kSources; ++src) {
      for (const auto& m : s.monitors) {
        if (std::ranges::any_of(s.active, [&](const Active& a) { return a.source == src && a.target == m.target; })) continue;
        ccd::PathInfo p;
        p.source = {kAdapter, src, ccd::kModeIdxInvalid, 0};
        p.target.adapter = kAdapter;
        p.target.id = m.target;
        p.target.mode_info_idx = ccd::kModeIdxInvalid;
        p.target.output_technology = m.tech;
        p.target.target_available = m.connected ? 1 : 0;
        out_paths.push_back(p);
      }
    }
  }
  if (out_paths.size() > npaths || out_modes.size() > nmodes) return ccd::kErrorInsufficientBuffer;
  std::ranges::copy(out_paths, paths);
  std::ranges::copy(out_modes, modes);
  npaths = static_cast<std::uint32_t>(out_paths.size());
  nmodes = static_cast<std::uint32_t>(out_modes.size());
  return 0;
}

std::int32_t SimDisplaySystem::set_config(std::uint32_t npaths, const ccd::PathInfo* paths, std::uint32_t nmodes,
                                          const ccd::ModeInfo* modes, std::uint32_t flags) {
  std::lock_guard lk(mu_);
  auto& s = *st_;
  const bool validate = flags & ccd::kSdcValidate;
  std::vector<Active> next;
  std::string what;
  if (!(flags & ccd::kSdcUseSuppliedDisplayConfig)) {
    if (npaths || nmodes) return ccd::kErrorInvalidParameter;
    const auto topo = flags & ccd::kSdcUseDatabaseCurrent;
    auto preferred = [](const Monitor& m) { return m.modes.empty() ? Mode{1920, 1080, 60} : m.modes.front(); };
    if (topo == ccd::kSdcUseDatabaseCurrent) {
      for (const auto& a : s.database) {
        const auto* m = find_monitor(s.monitors, a.target);
        if (m && m->connected) next.push_back(a);
      }
      if (next.empty() || std::ranges::none_of(next, [](const Active& a) { return a.x == 0 && a.y == 0; })) {
        return kErrorBadConfiguration;
      }
      what = "database";
    } else if (topo == ccd::kSdcTopologyExtend) {
      for (const auto& m : s.monitors) {
        if (!m.connected) continue;
        auto cur = std::ranges::find_if(s.active, [&](const Active& a) { return a.target == m.target; });
        place_right(next, Active{free_source(next), m.target, 0, 0, cur != s.active.end() ? cur->mode : preferred(m)});
      }
      what = "extend";
    } else if (topo == ccd::kSdcTopologyInternal) {
      for (const auto& m : s.monitors) {
        if (m.connected && display::is_internal_technology(m.tech)) place_right(next, Active{free_source(next), m.target, 0, 0, preferred(m)});
      }
      what = "internal";
    } else {
      return ccd::kErrorInvalidParameter;
    }
    if (next.empty()) return kErrorBadConfiguration;
  } else {
    const bool va = flags & ccd::kSdcVirtualModeAware;
    std::vector<std::pair<Active, bool>> placed;  // bool: has a position
    for (std::uint32_t i = 0; i < npaths; ++i) {
      const auto& p = paths[i];
      if (!(p.flags & ccd::kPathActive)) continue;
      if (p.source.adapter.low != kAdapter.low || p.source.adapter.high != kAdapter.high ||
          p.target.adapter.low != kAdapter.low || p.target.adapter.high != kAdapter.high || p.source.id >= kSources) {
        return kErrorBadConfiguration;
      }
      const auto* m = find_monitor(s.monitors, p.target.id);
      if (!m || !m->connected) return kErrorBadConfiguration;
      auto idx = [&](std::uint32_t word, bool high) -> std::optional<std::uint32_t> {
        if (va) {
          const std::uint32_t h = high ? word >> 16 : word & 0xFFFF;
          return h == 0xFFFF ? std::nullopt : std::optional<std::uint32_t>(h);
        }
        return word == ccd::kModeIdxInvalid ? std::nullopt : std::optional<std::uint32_t>(word);
      };
      Active a{p.source.id, p.target.id, 0, 0, m->modes.empty() ? Mode{1920, 1080, 60} : m->modes.front()};
      if (auto cur = std::ranges::find_if(s.active, [&](const Active& x) { return x.target == m->target; }); cur != s.active.end()) {
        a.mode = cur->mode;
      }
      bool positioned = false;
      if (nmodes > 0) {
        if (auto si = idx(p.source.mode_info_idx, true)) {
          if (*si >= nmodes || modes[*si].info_type != display::kModeSource || modes[*si].id != p.source.id) {
            return ccd::kErrorInvalidParameter;
          }
          const auto& b = modes[*si].body.source;
          a.mode.width = b.width;
          a.mode.height = b.height;
          a.x = b.position.x;
          a.y = b.position.y;
          positioned = true;
        }
        if (auto ti = idx(p.target.mode_info_idx, true)) {
          if (*ti >= nmodes || modes[*ti].info_type != display::kModeTarget || modes[*ti].id != p.target.id) {
            return ccd::kErrorInvalidParameter;
          }
          const auto& v = modes[*ti].body.target.v_sync;
          if (v.den) a.mode.hz = static_cast<std::uint32_t>((v.num + v.den / 2) / v.den);
        }
        if (va) {
          if (auto di = idx(p.target.mode_info_idx, false)) {
            if (*di >= nmodes || modes[*di].info_type != display::kModeDesktop) return ccd::kErrorInvalidParameter;
          }
        }
      }
      if (!offers(*m, a.mode.width, a.mode.height)) return kErrorBadConfiguration;
      for (const auto& [q, _] : placed) {
        if (q.source == a.source || q.target == a.target) return kErrorBadConfiguration;
      }
      placed.emplace_back(a, positioned);
    }
    if (placed.empty()) return ccd::kErrorInvalidParameter;
    for (const auto& [a, pos] : placed) {
      if (pos) next.push_back(a);
    }
    for (const auto& [a, pos] : placed) {
      if (!pos) place_right(next, a);
    }
    if (std::ranges::none_of(next, [](const Active& a) { return a.x == 0 && a.y == 0; })) {
      return ccd::kErrorInvalidParameter;  // no source at the desktop's origin
    }
    what = "supplied";
  }
  if (validate) return 0;
  if (!(flags & ccd::kSdcApply)) return ccd::kErrorInvalidParameter;
  if (s.refuse_set > 0 && (flags & ccd::kSdcUseSuppliedDisplayConfig)) {
    --s.refuse_set;
    save_locked();
    return ccd::kErrorGenFailure;
  }
  s.active = std::move(next);
  if (flags & ccd::kSdcSaveToDatabase) s.database = s.active;
  changed("set " + what);
  return 0;
}

std::optional<std::string> SimDisplaySystem::adapter_device_path(ccd::Luid adapter) {
  if (adapter.low != kAdapter.low || adapter.high != kAdapter.high) return std::nullopt;
  return std::string("\\\\?\\PCI#VEN_8086&DEV_9A49&SUBSYS_0A1C1028&REV_01#3&11583659&0&10#{1ca05180-a699-450a-9a0c-de4fbe3ddd89}");
}

std::optional<display::DisplayCalls::TargetName> SimDisplaySystem::target_name(ccd::Luid adapter, std::uint32_t target) {
  std::lock_guard lk(mu_);
  if (adapter.low != kAdapter.low) return std::nullopt;
  const auto* m = find_monitor(st_->monitors, target);
  if (!m) return std::nullopt;
  return TargetName{m->device_path, m->friendly, m->edid_mfg, m->edid_product, m->target & 0xFF};
}

std::optional<std::string> SimDisplaySystem::source_gdi_name(ccd::Luid adapter, std::uint32_t source) {
  if (adapter.low != kAdapter.low || source >= kSources) return std::nullopt;
  return gdi_name(source);
}

std::int32_t SimDisplaySystem::get_dpi_steps(ccd::Luid, std::uint32_t source, std::int32_t& min, std::int32_t& cur,
                                             std::int32_t& max) {
  std::lock_guard lk(mu_);
  auto a = std::ranges::find_if(st_->active, [&](const Active& x) { return x.source == source; });
  if (a == st_->active.end()) return ccd::kErrorGenFailure;
  const auto* m = find_monitor(st_->monitors, a->target);
  min = m->dpi_min;
  cur = m->dpi_cur;
  max = m->dpi_max;
  return 0;
}

std::int32_t SimDisplaySystem::set_dpi_step(ccd::Luid, std::uint32_t source, std::int32_t step) {
  std::lock_guard lk(mu_);
  auto a = std::ranges::find_if(st_->active, [&](const Active& x) { return x.source == source; });
  if (a == st_->active.end()) return ccd::kErrorGenFailure;
  auto m = std::ranges::find_if(st_->monitors, [&](const Monitor& x) { return x.target == a->target; });
  if (step < m->dpi_min || step > m->dpi_max) return ccd::kErrorInvalidParameter;
  m->dpi_cur = step;
  changed(fmt::format("scale {} {}%", m->friendly, kScale[std::min(11, step - m->dpi_min)]));
  return 0;
}

// ---- the device node

std::expected<std::vector<display::DisplayCalls::DeviceNode>, PlatformError> SimDisplaySystem::display_devices() {
  std::lock_guard lk(mu_);
  std::vector<DeviceNode> out;
  out.push_back({{"PCI\\VEN_8086&DEV_9A49&SUBSYS_0A1C1028&REV_01", "PCI\\VEN_8086&DEV_9A49"},
                 std::pair<std::uint32_t, std::uint32_t>{ccd::kDnStarted, 0},
                 "PCI\\VEN_8086&DEV_9A49&SUBSYS_0A1C1028&REV_01\\3&11583659&0&10",
                 true});
  if (st_->device_problem >= 0) {
    const std::uint32_t problem = static_cast<std::uint32_t>(st_->device_problem);
    out.push_back({{"Root\\KivVDD"},
                   std::pair<std::uint32_t, std::uint32_t>{st_->device_started ? ccd::kDnStarted : 0u, problem},
                   "ROOT\\DISPLAY\\0000",
                   problem != ccd::kProblemFailedInstall});
  }
  return out;
}

std::expected<void, PlatformError> SimDisplaySystem::change_vdd_state(bool enable) {
  int hang = 0;
  {
    std::lock_guard lk(mu_);
    const std::string key = enable ? "enable" : "disable";
    if (auto it = st_->hang_ms.find(key); it != st_->hang_ms.end()) {
      hang = it->second;
      st_->hang_ms.erase(it);
      save_locked();
    }
  }
  if (hang) std::this_thread::sleep_for(std::chrono::milliseconds(hang));
  std::lock_guard lk(mu_);
  auto& s = *st_;
  if (s.device_problem < 0) return std::unexpected(PlatformError::device_not_found("virtual display device node (Root\\KivVDD)"));
  if (s.not_elevated) {
    return std::unexpected(PlatformError::os(static_cast<std::int32_t>(0x80070005),
                                             "SetupDiCallClassInstaller(DIF_PROPERTYCHANGE): Access is denied."));
  }
  if (s.device_problem == static_cast<int>(ccd::kProblemFailedInstall)) {
    return std::unexpected(PlatformError::os(static_cast<std::int32_t>(0x800F0203),
                                             "SetupDiCallClassInstaller(DIF_PROPERTYCHANGE): no driver is installed"));
  }
  if (!enable && s.sticky_device) {
    changed("device disable ignored");
    return {};
  }
  // Virtual monitors go with the device either way; enabling reads the settings as the driver does.
  std::erase_if(s.active, [](const Active& a) { return a.target >= kVirtualBase; });
  std::erase_if(s.monitors, [](const Monitor& m) { return m.target >= kVirtualBase; });
  if (enable) {
    s.device_problem = 0;
    s.device_started = true;
    if (!s.no_appear) {
      const auto text = display::read_vdd_settings_file(root_ / "VDDPATH").value_or(display::default_vdd_settings_text());
      auto modes = display::sanitize_modes(display::parse_vdd_resolutions(text));
      if (modes.empty()) modes.push_back({1920, 1080, 60});
      const std::uint32_t count = std::clamp<std::uint32_t>(display::read_monitor_count(text).value_or(1), 1, 4);
      for (std::uint32_t i = 0; i < count; ++i) {
        Monitor v;
        v.target = kVirtualBase + i;
        v.tech = display::kTechIndirectWired;
        v.device_path = fmt::format("\\\\?\\DISPLAY#KIV{:04X}#1&8713bca&0&UID{}#{{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}}",
                                    0x3100 + i, i);
        v.friendly = "VDD by KIV";
        v.modes = modes;
        v.dpi_min = -1;
        v.dpi_max = 7;
        v.dpi_cur = 0;
        s.monitors.push_back(v);
      }
    }
  } else {
    s.device_problem = static_cast<int>(ccd::kProblemDisabled);
    s.device_started = false;
  }
  changed(enable ? "device enabled" : "device disabled");
  return {};
}

// ---- GDI

std::optional<display::CurrentDisplayMode> SimDisplaySystem::current_mode(const std::string& gdi) {
  std::lock_guard lk(mu_);
  for (const auto& a : st_->active) {
    if (gdi_name(a.source) == gdi) return display::CurrentDisplayMode{a.x, a.y, a.mode.width, a.mode.height, a.mode.hz};
  }
  return std::nullopt;
}

std::vector<Mode> SimDisplaySystem::gdi_modes(const std::string& gdi) {
  std::lock_guard lk(mu_);
  for (const auto& a : st_->active) {
    if (gdi_name(a.source) != gdi) continue;
    if (const auto* m = find_monitor(st_->monitors, a.target)) return m->modes;
  }
  return {};
}

std::int32_t SimDisplaySystem::change_mode(const std::string& gdi, Mode mode, bool test_only) {
  std::lock_guard lk(mu_);
  for (auto& a : st_->active) {
    if (gdi_name(a.source) != gdi) continue;
    const auto* m = find_monitor(st_->monitors, a.target);
    if (!m || std::ranges::find(m->modes, mode) == m->modes.end()) return kDispChangeBadMode;
    if (test_only) return 0;
    a.mode = mode;
    changed("mode " + m->friendly);
    return 0;
  }
  return kDispChangeBadMode;
}

// ---- the rest of the machine

std::expected<std::vector<display::RenderAdapter>, PlatformError> SimDisplaySystem::render_adapters() {
  return std::vector<display::RenderAdapter>{{"Intel(R) Iris(R) Xe Graphics", 128ull << 20, 0x8086, false},
                                            {"Microsoft Basic Render Driver", 0, 0x1414, true}};
}

std::optional<std::string> SimDisplaySystem::vdd_path_value() { return (root_ / "VDDPATH").string(); }

bool SimDisplaySystem::is_elevated() {
  std::lock_guard lk(mu_);
  return !st_->not_elevated;
}

std::optional<std::vector<std::string>> SimDisplaySystem::driver_store_entries() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out{"display.inf_amd64_0f5a3b1c9e2d4a77"};
  if (st_->store_entry) out.push_back("kivvdd.inf_amd64_5c1e2b0d8f3a9e41");
  return out;
}

display::DisplayCalls::PipeAttempt SimDisplaySystem::pipe_send(std::span<const std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  if (!st_->device_started) return {PipeAttempt::Kind::OpenFailed, "The system cannot find the file specified. (os error 2)"};
  std::string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<char>(bytes[i]));
  changed(fmt::format("pipe {} ({} bytes)", text, bytes.size()));
  return {PipeAttempt::Kind::Sent, {}};
}

std::expected<void, std::string> SimDisplaySystem::check_settings_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(folder, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return std::unexpected(std::string("the folder does not exist"));
  if (st.type() == std::filesystem::file_type::symlink) return std::unexpected(std::string("the folder is a reparse point"));
  if (st.type() != std::filesystem::file_type::directory) return std::unexpected(std::string("not a folder"));
  return {};
}

std::vector<ScreenInfo> SimDisplaySystem::screens_locked() const {
  std::vector<ScreenInfo> out;
  auto& ids = const_cast<State&>(*st_).screen_ids;
  for (const auto& a : st_->active) {
    const auto* m = find_monitor(st_->monitors, a.target);
    if (!m) continue;
    auto [it, fresh] = ids.try_emplace(m->device_path, static_cast<std::uint32_t>(ids.size() + 1));
    ScreenInfo si;
    si.id = it->second;
    si.x = a.x;
    si.y = a.y;
    si.width = a.mode.width;
    si.height = a.mode.height;
    si.scale = static_cast<float>(kScale[std::clamp(m->dpi_cur - m->dpi_min, 0, 11)]) / 100.0f;
    si.name = m->friendly;
    si.primary = a.x == 0 && a.y == 0;
    si.refresh_mhz = a.mode.hz * 1000;
    out.push_back(si);
  }
  return out;
}

std::vector<ScreenInfo> SimDisplaySystem::screens() {
  std::lock_guard lk(mu_);
  auto out = screens_locked();
  return out;
}

// ---- power schemes

std::expected<display::Guid, PlatformError> SimDisplaySystem::active_scheme() {
  std::lock_guard lk(mu_);
  if (st_->scheme_unreadable) return std::unexpected(PlatformError::os(2, "PowerGetActiveScheme failed"));
  auto g = display::parse_lid_backup(fmt::format("{{\"scheme\":\"{}\",\"ac\":0,\"dc\":0}}", st_->active_scheme));
  return g->scheme;
}

std::expected<void, PlatformError> SimDisplaySystem::set_active_scheme(const display::Guid& scheme) {
  std::lock_guard lk(mu_);
  st_->active_scheme = display::guid_text(scheme);
  changed("power scheme applied " + st_->active_scheme);
  return {};
}

std::expected<std::uint32_t, PlatformError> SimDisplaySystem::read_lid(const display::Guid& scheme, bool ac) {
  std::lock_guard lk(mu_);
  auto it = st_->schemes.find(display::guid_text(scheme));
  if (it == st_->schemes.end()) {
    return std::unexpected(PlatformError::os(2, ac ? "PowerReadACValueIndex failed" : "PowerReadDCValueIndex failed"));
  }
  return ac ? it->second.first : it->second.second;
}

std::expected<void, PlatformError> SimDisplaySystem::write_lid(const display::Guid& scheme, bool ac, std::uint32_t value) {
  std::lock_guard lk(mu_);
  auto& v = st_->schemes[display::guid_text(scheme)];
  (ac ? v.first : v.second) = value;
  changed(fmt::format("lid {} {} = {}", display::guid_text(scheme), ac ? "ac" : "dc", value));
  return {};
}

std::shared_ptr<DisplayControl> make_sim_display_facility(std::shared_ptr<SimDisplaySystem> system) {
  auto settings = display::vdd_settings_dir(*system);
  return std::make_shared<display::DisplayFacility>(std::move(system), std::move(settings));
}

}  // namespace cv::platform::sim
