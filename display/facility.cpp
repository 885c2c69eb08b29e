#include "display/facility.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "display/session.hpp"
#include "display/vdd_settings.hpp"

namespace cv::display {

namespace {
constexpr std::string_view kFacilityLog = "corvane_platform_windows::display";
constexpr std::string_view kVddLog = "corvane_display::vdd";
using platform::Mode;
using platform::PlatformError;

constexpr std::uint32_t kScaleTable[12] = {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}
std::string_view trim_space(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<SourceMode> source_rect(const SavedTopology& t, const SavedPath& p) {
  if (!p.source.mode_idx || *p.source.mode_idx >= t.modes.size()) return std::nullopt;
  const auto* s = std::get_if<SourceMode>(&t.modes[*p.source.mode_idx].body);
  if (!s) return std::nullopt;
  return *s;
}

TargetKey target_of(const SavedPath& p) { return {p.target.adapter, p.target.id}; }

// The target shows the primary display: its first path is the first path at (0, 0).
bool shows_primary(const SavedTopology& t, const TargetKey& target) {
  std::optional<std::size_t> first_target, first_origin;
  for (std::size_t i = 0; i < t.paths.size(); ++i) {
    if (!first_target && target_of(t.paths[i]) == target) first_target = i;
    auto r = source_rect(t, t.paths[i]);
    if (!first_origin && r && r->x == 0 && r->y == 0) first_origin = i;
  }
  return first_target && first_origin && *first_target == *first_origin;
}

std::vector<std::uint8_t> utf16le_bytes(std::string_view ascii) {
  std::vector<std::uint8_t> out;
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

}  // namespace

DisplaySettings vdd_settings_dir(DisplayCalls& calls) {
  DisplaySettings s;
  s.vdd_dir = vdd_dir_from_value(calls.vdd_path_value());
  return s;
}

std::optional<RenderAdapter> choose_render_adapter(const std::vector<RenderAdapter>& adapters,
                                                   const std::optional<std::string>& hint) {
  auto excluded = [](const RenderAdapter& a) {
    return a.is_software || a.vendor_id == 0x1414 || ascii_lower(a.name).find("basic render") != std::string::npos;
  };
  if (hint) {
    const auto h = ascii_lower(trim_space(*hint));
    if (!h.empty() && h != "default") {
      for (const auto& a : adapters) {
        if (!excluded(a) && ascii_lower(a.name) == h) return a;
      }
      for (const auto& a : adapters) {
        if (!excluded(a) && ascii_lower(a.name).find(h) != std::string::npos) return a;
      }
      CV_LOG_WARN(kVddLog, "render adapter hint matches no adapter; choosing automatically", "hint", *hint);
    }
  }
  auto best = [&](auto pred) -> std::optional<RenderAdapter> {
    std::optional<RenderAdapter> b;
    for (const auto& a : adapters) {
      if (excluded(a) || !pred(a)) continue;
      if (!b || a.dedicated_video_memory >= b->dedicated_video_memory) b = a;
    }
    return b;
  };
  if (auto a = best([](const RenderAdapter& a) {
        return a.vendor_id == 0x1002 || a.vendor_id == 0x10DE || a.vendor_id == 0x8086;
      })) {
    return a;
  }
  return best([](const RenderAdapter&) { return true; });
}

std::size_t scale_index(std::int32_t min, std::int32_t max, std::uint32_t percent) {
  const std::int64_t steps = std::int64_t(max) - min;
  if (steps < 1) return 0;
  const std::size_t last = static_cast<std::size_t>(std::min<std::int64_t>(steps, 11));
  std::size_t best = 0;
  for (std::size_t i = 1; i <= last; ++i) {
    auto dist = [&](std::size_t k) { return std::abs(std::int64_t(kScaleTable[k]) - std::int64_t(percent)); };
    if (dist(i) < dist(best)) best = i;
  }
  return best;
}
std::uint32_t scale_percent_at(std::size_t index) { return kScaleTable[std::min<std::size_t>(index, 11)]; }

DisplayFacility::DisplayFacility(std::shared_ptr<DisplayCalls> calls, DisplaySettings settings)
    : calls_(std::move(calls)), settings_(std::move(settings)) {}

template <class Look>
auto DisplayFacility::poll(std::chrono::milliseconds limit, Look look) -> decltype(look()) {
  const auto deadline = calls_->now() + limit;
  for (;;) {
    auto r = look();
    if (r) return r;
    if (calls_->now() >= deadline) return r;
    calls_->sleep(settings_.poll_interval);
  }
}

// ---- lookups

std::expected<std::size_t, PlatformError> DisplayFacility::path_for_screen(std::uint32_t screen, const SavedTopology& t) {
  const auto screens = calls_->screens();
  auto s = std::ranges::find_if(screens, [&](const platform::ScreenInfo& i) { return i.id == screen; });
  if (s == screens.end()) return std::unexpected(PlatformError::device_not_found(fmt::format("screen {}", screen)));
  std::vector<std::size_t> cands;
  for (std::size_t i = 0; i < t.paths.size(); ++i) {
    auto r = source_rect(t, t.paths[i]);
    if (r && r->x == s->x && r->y == s->y && r->width == s->width && r->height == s->height) cands.push_back(i);
  }
  if (cands.empty()) {
    return std::unexpected(PlatformError::device_not_found(fmt::format("no active display path for screen {}", screen)));
  }
  for (auto i : cands) {
    if (is_indirect_technology(t.paths[i].target.output_technology)) return i;
  }
  return cands.front();
}

bool DisplayFacility::wait_for_display_target(std::chrono::milliseconds limit, const TargetKey& target) {
  return poll(limit, [&]() -> bool {
    auto t = capture_topology(*calls_);
    return t && shows_primary(*t, target);
  });
}

bool DisplayFacility::wait_for_device_state(std::chrono::milliseconds limit) {
  return poll(limit, [&]() -> bool {
    auto d = find_vdd_device(*calls_);
    return !d || !*d || !((*d)->status & ccd::kDnStarted) || (*d)->problem != 0;
  });
}

std::optional<SavedTopology> DisplayFacility::wait_for_display_path(std::chrono::milliseconds limit,
                                                                    const TargetKey& target) {
  return poll(limit, [&]() -> std::optional<SavedTopology> {
    auto t = capture_topology(*calls_);
    if (!t) return std::nullopt;
    for (const auto& p : t->paths) {
      if (target_of(p) == target) return std::move(*t);
    }
    return std::nullopt;
  });
}

std::expected<std::uint32_t, PlatformError> DisplayFacility::wait_for_screen(const std::string& gdi,
                                                                             const std::string& monitor) {
  auto mode = calls_->current_mode(gdi);
  if (!mode) return std::unexpected(PlatformError::other("cannot read the mode of " + gdi));
  auto id = poll(std::chrono::milliseconds(3000), [&]() -> std::optional<std::uint32_t> {
    std::optional<std::uint32_t> first, named;
    for (const auto& s : calls_->screens()) {
      if (s.x != mode->x || s.y != mode->y || s.width != mode->width || s.height != mode->height) continue;
      if (!first) first = s.id;
      if (!named && !monitor.empty() && s.name == monitor) named = s.id;
    }
    return named ? named : first;
  });
  if (!id) return std::unexpected(PlatformError::device_not_found(gdi + " does not show up as a screen"));
  return *id;
}

std::expected<void, PlatformError> DisplayFacility::run_display_step(std::chrono::milliseconds limit, bool enable) {
  auto calls = calls_;
  return run_focus_step<void>(enable ? "enable-device" : "disable-device", limit,
                              [calls, enable] { return calls->change_vdd_state(enable); });
}

std::expected<void, PlatformError> DisplayFacility::reload_vdd_driver() {
  auto calls = calls_;
  return run_focus_step<void>("vdd-pipe", std::chrono::milliseconds(3000), [calls]() -> std::expected<void, PlatformError> {
    const auto bytes = utf16le_bytes("RELOAD_DRIVER");
    std::string last;
    for (int open = 0; open < 3; ++open) {
      auto a = calls->pipe_send(bytes);
      switch (a.kind) {
        case DisplayCalls::PipeAttempt::Kind::Sent: return {};
        case DisplayCalls::PipeAttempt::Kind::WriteFailed:
          return std::unexpected(PlatformError::other("writing to the driver pipe: " + a.error));
        case DisplayCalls::PipeAttempt::Kind::OpenFailed:
          return std::unexpected(PlatformError::other("driver pipe not available: " + a.error));
        case DisplayCalls::PipeAttempt::Kind::Busy:
          last = a.error;
          calls->sleep(std::chrono::milliseconds(100));
          break;
      }
    }
    return std::unexpected(PlatformError::other("driver pipe not available: " + last));
  });
}

// ---- operations

bool DisplayFacility::virtual_display_status() {
  auto dev = find_vdd_device(*calls_);
  if (!dev) {
    CV_LOG_WARN(kFacilityLog, "cannot enumerate display devices", "error", dev.error().display());
    return false;
  }
  if (!*dev) return false;
  const bool usable = (*dev)->usable();
  if (!usable) CV_LOG_WARN(kFacilityLog, "virtual display device is not usable", "node", problem_code_text(**dev));
  if (auto entries = calls_->driver_store_entries()) {
    const bool found = std::ranges::any_of(*entries, [](const std::string& e) {
      return ascii_lower(e).starts_with("kivvdd.inf_");
    });
    if (!found) CV_LOG_WARN(kFacilityLog, "device node exists but no kivvdd package was found in the driver store");
  }
  return usable;
}

std::expected<std::uint32_t, PlatformError> DisplayFacility::enable_virtual_display(Mode mode,
                                                                                   std::optional<std::string> hint) {
  std::lock_guard lk(lock_);
  if (!calls_->is_elevated()) {
    return std::unexpected(PlatformError::other("administrator rights are required to change the virtual display device"));
  }
  auto dev = find_vdd_device(*calls_);
  if (!dev) return std::unexpected(dev.error());
  if (!*dev) return std::unexpected(PlatformError::device_not_found("virtual display driver (Root\\KivVDD) is not installed"));
  if (!(*dev)->usable()) {
    return std::unexpected(
        PlatformError::other("virtual display device is in an error state: " + problem_code_text(**dev)));
  }
  auto before = capture_topology(*calls_);
  auto screen = bring_up(mode, hint, **dev);
  if (screen) return screen;

  CV_LOG_ERROR(kFacilityLog, "enabling the virtual display failed", "error", screen.error().display());
  CV_LOG_WARN(kFacilityLog, "rolling back the virtual display activation");
  if (auto r = apply_saved_topology(*calls_, before ? &*before : nullptr); !r) {
    CV_LOG_ERROR(kFacilityLog, "rollback: topology restore failed", "error", r.error().display());
  }
  if (auto again = find_vdd_device(*calls_); again && *again && (*again)->running()) {
    if (auto off = run_display_step(settings_.device_step_timeout, false); !off) {
      CV_LOG_ERROR(kFacilityLog, "rollback: disabling the device failed", "error", off.error().display());
    }
  }
  if (!any_display_active(*calls_)) (void)calls_->set_config(0, nullptr, 0, nullptr, ccd::kSdcApply | ccd::kSdcTopologyExtend);
  return screen;
}

std::expected<std::uint32_t, PlatformError> DisplayFacility::bring_up(Mode mode, const std::optional<std::string>& hint,
                                                                      const VddDevice& dev) {
  std::optional<RenderAdapter> chosen;
  if (auto adapters = calls_->render_adapters(); !adapters) {
    CV_LOG_WARN(kFacilityLog, "adapter enumeration failed; leaving the driver default", "error", adapters.error().display());
  } else {
    chosen = choose_render_adapter(*adapters, hint);
    if (chosen) {
      CV_LOG_INFO(kFacilityLog, "render adapter", "adapter", chosen->name, "vram_mb", chosen->dedicated_video_memory / 1048576);
    } else {
      CV_LOG_WARN(kFacilityLog, "no usable render adapter found; leaving the driver default");
    }
  }
  const auto base = default_vdd_settings(settings_.vdd_dir);
  const auto list = build_mode_list(mode, parse_vdd_resolutions(base));
  auto text = patch_vdd_settings(base, list, chosen ? std::optional<std::string_view>(chosen->name) : std::nullopt, 1);
  if (!text) return std::unexpected(PlatformError::other("vdd_settings.xml: " + text.error().display()));

  const auto on_disk = read_vdd_settings_file(settings_.vdd_dir);
  const bool unchanged = on_disk && parse_vdd_resolutions(*on_disk) == parse_vdd_resolutions(*text) &&
                         read_monitor_count(*on_disk) == 1u &&
                         (!chosen || element_text(*on_disk, "gpu", "friendlyname") == chosen->name);
  const bool running = dev.running();

  std::optional<LiveTarget> target;
  if (running && unchanged) {
    auto live = list_live_targets(*calls_);
    if (!live) return std::unexpected(live.error());
    for (const auto& l : *live) {
      const auto name = ascii_upper(l.identity.device_path.empty() ? l.identity.friendly_name : l.identity.device_path);
      if (l.available && is_indirect_technology(l.output_technology) &&
          (ascii_upper(l.identity.device_path).find("KIV") != std::string::npos ||
           ascii_upper(l.identity.friendly_name).find("KIV") != std::string::npos || name.find("KIV") != std::string::npos)) {
        target = l;
        break;
      }
    }
    if (target) CV_LOG_INFO(kFacilityLog, "virtual display already running; only switching the mode");
  }
  if (!target) {
    if (running) {
      CV_LOG_INFO(kFacilityLog, "restarting the virtual display device to apply new settings");
      if (auto off = run_display_step(settings_.device_step_timeout, false); !off) return std::unexpected(off.error());
      calls_->sleep(std::chrono::milliseconds(300));
    }
    auto folder_check = [calls = calls_](const std::filesystem::path& f) { return calls->check_settings_folder(f); };
    if (auto w = write_vdd_settings_file(settings_.vdd_dir, *text, folder_check); !w) return std::unexpected(w.error());
    auto live = list_live_targets(*calls_);
    if (!live) return std::unexpected(live.error());
    std::unordered_set<std::string> existed;
    for (const auto& l : *live) {
      if (l.available) existed.insert(ascii_lower(l.identity.device_path));
    }
    if (auto on = run_display_step(settings_.device_step_timeout, true); !on) return std::unexpected(on.error());
    target = poll(settings_.appear_timeout, [&]() -> std::optional<LiveTarget> {
      auto now = list_live_targets(*calls_);
      std::vector<LiveTarget> fresh;
      for (const auto& l : now.value_or(std::vector<LiveTarget>{})) {
        if (l.available && !existed.contains(ascii_lower(l.identity.device_path))) fresh.push_back(l);
      }
      std::ranges::stable_sort(fresh, [](const LiveTarget& a, const LiveTarget& b) {
        return is_indirect_technology(a.output_technology) && !is_indirect_technology(b.output_technology);
      });
      if (fresh.empty()) return std::nullopt;
      return fresh.front();
    });
    if (!target) {
      return std::unexpected(PlatformError::other(
          fmt::format("the virtual display did not appear within {} ms", settings_.appear_timeout.count())));
    }
  }
  const TargetKey key{target->adapter, target->id};

  // Join the desktop.
  auto topo = capture_topology(*calls_);
  if (!topo) return std::unexpected(topo.error());
  const bool on_desktop = std::ranges::any_of(topo->paths, [&](const SavedPath& p) { return target_of(p) == key; });
  std::optional<SavedTopology> joined;
  if (on_desktop) {
    joined = std::move(*topo);
  } else {
    CV_LOG_INFO(kFacilityLog, "virtual display is not active yet; adding it to the desktop");
    auto activate = [&]() -> std::expected<void, PlatformError> {
      auto all = query_display_config(*calls_, ccd::kQdcAllPaths);
      if (!all) return std::unexpected(all.error());
      auto is_target = [&](const ccd::PathInfo& p) {
        return luid_from(p.target.adapter) == key.adapter && p.target.id == key.id;
      };
      if (std::ranges::any_of(all->paths, [&](auto& p) { return is_target(p) && (p.flags & ccd::kPathActive); })) {
        return {};
      }
      std::vector<ccd::PathInfo> paths;
      std::vector<TargetKey> used_sources;
      for (const auto& p : all->paths) {
        if (p.flags & ccd::kPathActive) {
          paths.push_back(p);
          used_sources.push_back({luid_from(p.source.adapter), p.source.id});
        }
      }
      auto free = std::ranges::find_if(all->paths, [&](const ccd::PathInfo& p) {
        return !(p.flags & ccd::kPathActive) && is_target(p) && p.target.target_available != 0 &&
               std::ranges::find(used_sources, TargetKey{luid_from(p.source.adapter), p.source.id}) == used_sources.end();
      });
      if (free == all->paths.end()) return std::unexpected(PlatformError::other("no free display source for the virtual monitor"));
      ccd::PathInfo added = *free;
      added.source.mode_info_idx = ccd::kModeIdxInvalid;
      added.target.mode_info_idx = ccd::kModeIdxInvalid;
      added.flags |= ccd::kPathActive;
      paths.push_back(added);
      std::int32_t rc = 0;
      for (std::uint32_t flags : {0x4A0u, 0x6A0u}) {
        rc = calls_->set_config(static_cast<std::uint32_t>(paths.size()), paths.data(),
                                static_cast<std::uint32_t>(all->modes.size()), all->modes.data(), flags);
        if (rc == 0) return {};
        CV_LOG_WARN("corvane_platform_windows::display::ccd", "SetDisplayConfig rejected the activation of the virtual monitor",
                    "rc", rc);
      }
      return std::unexpected(PlatformError::os(rc, "SetDisplayConfig(activate virtual monitor)"));
    };
    auto act = activate();
    if (act) joined = wait_for_display_path(settings_.path_timeout, key);
    if (!joined) {
      if (!act) CV_LOG_WARN(kFacilityLog, "activating the virtual monitor path failed", "error", act.error().display());
      CV_LOG_INFO(kFacilityLog, "falling back to extending the desktop onto every monitor");
      if (auto rc = calls_->set_config(0, nullptr, 0, nullptr, ccd::kSdcApply | ccd::kSdcTopologyExtend); rc != 0) {
        return std::unexpected(PlatformError::os(rc, "SetDisplayConfig(TOPOLOGY_EXTEND)"));
      }
      joined = wait_for_display_path(settings_.path_timeout, key);
      if (!joined) return std::unexpected(PlatformError::other("the virtual display could not be activated"));
    }
  }

  // The GDI name of its source.
  auto path = std::ranges::find_if(joined->paths, [&](const SavedPath& p) { return target_of(p) == key; });
  if (path == joined->paths.end()) return std::unexpected(PlatformError::other("virtual display path vanished"));
  auto gdi = calls_->source_gdi_name(ccd_luid(path->source.adapter), path->source.id);
  if (!gdi) return std::unexpected(PlatformError::other("cannot resolve the GDI name of the virtual display"));

  // The mode.
  auto cur = calls_->current_mode(*gdi);
  if (!cur || cur->width != mode.width || cur->height != mode.height || cur->hz != mode.hz) {
    std::vector<std::uint32_t> rates;
    for (const auto& m : calls_->gdi_modes(*gdi)) {
      if (m.width == mode.width && m.height == mode.height) rates.push_back(m.hz);
    }
    if (rates.empty()) {
      return std::unexpected(PlatformError::other(fmt::format("the driver does not offer {}x{} on {} (is it in vdd_settings.xml?)",
                                                              mode.width, mode.height, *gdi)));
    }
    std::ranges::stable_sort(rates, [&](std::uint32_t a, std::uint32_t b) {
      return std::abs(std::int64_t(a) - mode.hz) < std::abs(std::int64_t(b) - mode.hz);
    });
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    std::optional<std::uint32_t> applied;
    std::int32_t last = 0;
    for (auto r : rates) {
      last = calls_->change_mode(*gdi, {mode.width, mode.height, r}, true);
      if (last == 0) last = calls_->change_mode(*gdi, {mode.width, mode.height, r}, false);
      if (last == 0) {
        applied = r;
        break;
      }
    }
    if (!applied) {
      return std::unexpected(PlatformError::os(
          last, fmt::format("ChangeDisplaySettingsEx({}, {}x{}@{})", *gdi, mode.width, mode.height, mode.hz)));
    }
    if (*applied != mode.hz) {
      CV_LOG_WARN(kFacilityLog, "exact refresh rate not offered; using the closest", "wanted", mode.hz, "got", *applied);
    }
  }
  auto screen = wait_for_screen(*gdi, target->identity.friendly_name);
  if (!screen) return screen;
  CV_LOG_INFO(kFacilityLog, "virtual display enabled", "screen", *screen, "gdi", *gdi, "mode", platform::mode_debug(mode));
  return screen;
}

std::expected<bool, PlatformError> DisplayFacility::ensure_real_display() {
  if (auto rc = calls_->set_config(0, nullptr, 0, nullptr, ccd::kSdcApply | ccd::kSdcTopologyExtend); rc != 0) {
    CV_LOG_WARN(kFacilityLog, "activating the real displays failed here", "error",
                PlatformError::os(rc, "SetDisplayConfig(TOPOLOGY_EXTEND)").display());
  }
  auto real_active = [&]() -> std::expected<bool, PlatformError> {
    auto t = capture_topology(*calls_);
    if (!t) return std::unexpected(t.error());
    return std::ranges::any_of(t->paths, [](const SavedPath& p) { return !is_indirect_technology(p.target.output_technology); });
  };
  auto now = real_active();
  if (!now || *now) return now;
  if (!settings_.real_display_fallback) return false;
  if (auto r = settings_.real_display_fallback(); r) {
    CV_LOG_INFO(kFacilityLog, "real displays activated through the secure-desktop helper");
  } else {
    CV_LOG_WARN(kFacilityLog, "secure-desktop display fallback failed", "error", r.error().display());
  }
  return real_active();
}

std::expected<void, PlatformError> DisplayFacility::disable_virtual_display() {
  std::lock_guard lk(lock_);
  auto dev = find_vdd_device(*calls_);
  if (!dev) return std::unexpected(dev.error());
  if (!*dev || !(*dev)->running()) return {};
  if (!calls_->is_elevated()) {
    return std::unexpected(PlatformError::other("administrator rights are required to change the virtual display device"));
  }
  auto topo = capture_topology(*calls_);
  if (!topo) return std::unexpected(topo.error());
  if (!topo->paths.empty() &&
      std::ranges::all_of(topo->paths, [](const SavedPath& p) { return is_indirect_technology(p.target.output_technology); })) {
    CV_LOG_WARN(kFacilityLog, "only virtual displays are active; activating the real ones before disabling");
    auto real = ensure_real_display();
    if (!real) return std::unexpected(real.error());
    auto live = list_live_targets(*calls_);
    if (!live) return std::unexpected(live.error());
    const bool real_connected = std::ranges::any_of(*live, [](const LiveTarget& l) {
      return l.available && !is_indirect_technology(l.output_technology);
    });
    if (real_connected && !*real) {
      return std::unexpected(PlatformError::other("refusing to disable the virtual display: no real display could be activated"));
    }
  }
  if (auto off = run_display_step(settings_.device_step_timeout, false); !off) return off;
  if (!wait_for_device_state(settings_.appear_timeout)) {
    // Reported as a failure so that the session keeps its marker and a later end or start
    // tries again, instead of forgetting a monitor that is still on.
    CV_LOG_WARN(kFacilityLog, "device still reports started after disabling");
    return std::unexpected(PlatformError::other("virtual display device still reports started after disabling"));
  }
  if (!any_display_active(*calls_)) {
    CV_LOG_ERROR(kFacilityLog, "no active display after disabling the virtual display; extending");
    if (auto e = extend_all_displays(*calls_); !e) return e;
  }
  CV_LOG_INFO(kFacilityLog, "virtual display disabled");
  return {};
}

std::expected<std::string, PlatformError> DisplayFacility::save_topology() {
  std::lock_guard lk(lock_);
  auto t = capture_topology(*calls_);
  if (!t) return std::unexpected(t.error());
  auto text = serialize_saved_topology(*t);
  CV_LOG_INFO(kFacilityLog, "topology saved", "paths", t->paths.size(), "modes", t->modes.size(), "aware", t->virtual_aware);
  return text;
}

std::expected<void, PlatformError> DisplayFacility::restore_topology(const std::string& saved) {
  std::lock_guard lk(lock_);
  std::optional<SavedTopology> t;
  if (!trim_space(saved).empty()) {
    auto read = deserialize_saved_topology(saved);
    if (read) {
      t = std::move(*read);
    } else {
      CV_LOG_ERROR(kFacilityLog, "saved topology is unreadable; using system fallbacks", "error", read.error().display());
    }
  }
  auto method = apply_saved_topology(*calls_, t ? &*t : nullptr);
  if (!method) return std::unexpected(method.error());
  CV_LOG_INFO(kFacilityLog, "topology restored", "method", *method);
  return {};
}

std::expected<void, PlatformError> DisplayFacility::apply_focus_configuration(std::uint32_t screen, bool disable_internal) {
  std::lock_guard lk(lock_);
  auto prev = capture_topology(*calls_);
  if (!prev) return std::unexpected(prev.error());
  auto sel = path_for_screen(screen, *prev);
  if (!sel) return std::unexpected(sel.error());
  SavedTopology cand = *prev;
  const SavedPath selected = prev->paths[*sel];
  const TargetKey target = target_of(selected);
  auto origin = source_rect(*prev, selected);
  if (!origin) return std::unexpected(PlatformError::other("the selected screen has no source mode"));
  for (auto& m : cand.modes) {
    if (auto* s = std::get_if<SourceMode>(&m.body)) {
      s->x = static_cast<std::int32_t>(static_cast<std::uint32_t>(s->x) - static_cast<std::uint32_t>(origin->x));
      s->y = static_cast<std::int32_t>(static_cast<std::uint32_t>(s->y) - static_cast<std::uint32_t>(origin->y));
    }
  }
  if (disable_internal && !is_internal_technology(selected.target.output_technology)) {
    TopologyRemap keep;
    for (std::size_t i = 0; i < cand.paths.size(); ++i) {
      if (is_internal_technology(cand.paths[i].target.output_technology)) keep.missing.push_back(i);
    }
    auto without = match_saved_targets(cand, keep);
    if (without.paths.empty() ||
        std::ranges::none_of(without.paths, [&](const SavedPath& p) { return target_of(p) == target; })) {
      return std::unexpected(PlatformError::other("guard: the virtual display would vanish"));
    }
    cand = std::move(without);
  }
  if (std::ranges::none_of(cand.paths, [&](const SavedPath& p) { return target_of(p) == target; })) {
    return std::unexpected(PlatformError::other("guard: target path missing"));
  }
  if (!shows_primary(cand, target)) {
    return std::unexpected(PlatformError::other("guard: resulting configuration has no primary display"));
  }
  if (auto bad = validate_saved_topology(cand)) {
    return std::unexpected(PlatformError::other(TopologyError{TopologyError::Kind::Invalid, *bad, 0}.display()));
  }
  if (auto rc = set_display_config(*calls_, cand, ccd::kSdcValidate | ccd::kSdcAllowChanges, true); rc != 0) {
    return std::unexpected(
        PlatformError::other(fmt::format("Windows rejects the focus configuration (rc {}); nothing changed", rc)));
  }
  auto rollback = [&](std::string_view why) {
    CV_LOG_ERROR(kFacilityLog, "focus display switch failed; restoring the previous configuration", "why", why);
    if (auto r = apply_saved_topology(*calls_, &*prev); !r) {
      CV_LOG_ERROR(kFacilityLog, "rollback of the display switch failed", "error", r.error().display());
    }
  };
  if (auto rc = set_display_config(*calls_, cand, ccd::kSdcApply | ccd::kSdcNoOptimization | ccd::kSdcAllowChanges, true);
      rc != 0) {
    rollback("SetDisplayConfig failed");
    return std::unexpected(
        PlatformError::other(fmt::format("SetDisplayConfig failed (rc {}); previous configuration restored", rc)));
  }
  if (!wait_for_display_target(settings_.path_timeout, target)) {
    rollback("virtual display not primary after the switch");
    return std::unexpected(PlatformError::other(
        "the virtual display did not become the primary display; previous configuration restored"));
  }
  CV_LOG_INFO(kFacilityLog, "virtual display is now the primary display", "screen", screen, "disable_internal",
              disable_internal);
  return {};
}

std::expected<void, PlatformError> DisplayFacility::set_virtual_modes(const std::vector<Mode>& modes) {
  std::lock_guard lk(lock_);
  const auto clean = sanitize_modes(modes);
  if (clean.empty()) return std::unexpected(PlatformError::other("no valid mode to configure"));
  auto text = patch_vdd_settings(default_vdd_settings(settings_.vdd_dir), clean, std::nullopt, 1);
  if (!text) return std::unexpected(PlatformError::other("vdd_settings.xml: " + text.error().display()));
  auto folder_check = [calls = calls_](const std::filesystem::path& f) { return calls->check_settings_folder(f); };
  if (auto w = write_vdd_settings_file(settings_.vdd_dir, *text, folder_check); !w) return w;
  CV_LOG_INFO(kFacilityLog, "driver modes written", "count", clean.size());
  auto dev = find_vdd_device(*calls_);
  if (!dev || !*dev || !settings_.reload_over_pipe || !(*dev)->running()) return {};
  if (auto r = reload_vdd_driver(); !r) {
    CV_LOG_WARN(kFacilityLog, "RELOAD_DRIVER failed; modes apply at the next device start", "error", r.error().display());
  }
  return {};
}

std::expected<std::uint32_t, PlatformError> DisplayFacility::set_virtual_scale(std::uint32_t screen, std::uint32_t percent) {
  std::lock_guard lk(lock_);
  auto t = capture_topology(*calls_);
  if (!t) return std::unexpected(t.error());
  auto i = path_for_screen(screen, *t);
  if (!i) return std::unexpected(i.error());
  const auto& src = t->paths[*i].source;
  std::int32_t min = 0, cur = 0, max = 0;
  if (auto rc = calls_->get_dpi_steps(ccd_luid(src.adapter), src.id, min, cur, max); rc != 0) {
    return std::unexpected(PlatformError::os(rc, "DisplayConfigGetDeviceInfo(DPI scale)"));
  }
  const auto index = scale_index(min, max, percent);
  const std::int32_t step = min + static_cast<std::int32_t>(index);
  if (step != cur) {
    if (auto rc = calls_->set_dpi_step(ccd_luid(src.adapter), src.id, step); rc != 0) {
      return std::unexpected(PlatformError::os(rc, "DisplayConfigSetDeviceInfo(DPI scale)"));
    }
  }
  return scale_percent_at(index);
}

}  // namespace cv::display
