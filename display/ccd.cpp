#include "display/ccd.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.hpp"

namespace cv::display {

namespace {
constexpr std::string_view kCcdLog = "corvane_platform_windows::display::ccd";
using platform::PlatformError;

std::optional<std::uint32_t> whole_index(std::uint32_t v) {
  return v == ccd::kModeIdxInvalid ? std::nullopt : std::optional<std::uint32_t>(v);
}
std::optional<std::uint32_t> half(std::uint32_t v) {
  return v == 0xFFFF ? std::nullopt : std::optional<std::uint32_t>(v);
}
std::uint32_t pack(const std::optional<std::uint32_t>& hi, const std::optional<std::uint32_t>& lo) {
  return (hi.value_or(0xFFFF) & 0xFFFF) << 16 | (lo.value_or(0xFFFF) & 0xFFFF);
}

struct IdentityCache {
  std::unordered_map<TargetKey, TargetIdentity, TargetKeyHash> targets;
  std::unordered_map<Luid, std::string, LuidHash> adapters;
};

TargetIdentity read_target_identity(DisplayCalls& c, IdentityCache& cache, Luid adapter, std::uint32_t id) {
  if (auto it = cache.targets.find({adapter, id}); it != cache.targets.end()) return it->second;
  auto a = cache.adapters.find(adapter);
  if (a == cache.adapters.end()) {
    a = cache.adapters.emplace(adapter, c.adapter_device_path(ccd_luid(adapter)).value_or("")).first;
  }
  TargetIdentity ident;
  ident.adapter_path = a->second;
  if (auto n = c.target_name(ccd_luid(adapter), id)) {
    ident.device_path = n->device_path;
    ident.friendly_name = n->friendly_name;
    ident.edid_manufacture_id = n->edid_manufacture_id;
    ident.edid_product_code = n->edid_product_code;
    ident.connector_instance = n->connector_instance;
  }
  cache.targets.emplace(TargetKey{adapter, id}, ident);
  return ident;
}

}  // namespace

SavedPath saved_path_from(const ccd::PathInfo& p, bool va) {
  SavedPath s;
  s.source.adapter = luid_from(p.source.adapter);
  s.source.id = p.source.id;
  s.source.status_flags = p.source.status_flags;
  auto& t = s.target;
  t.adapter = luid_from(p.target.adapter);
  t.id = p.target.id;
  if (va) {
    s.source.mode_idx = half(p.source.mode_info_idx >> 16);
    s.source.clone_group = half(p.source.mode_info_idx & 0xFFFF);
    t.mode_idx = half(p.target.mode_info_idx >> 16);
    t.desktop_idx = half(p.target.mode_info_idx & 0xFFFF);
  } else {
    s.source.mode_idx = whole_index(p.source.mode_info_idx);
    t.mode_idx = whole_index(p.target.mode_info_idx);
  }
  t.output_technology = p.target.output_technology;
  t.rotation = p.target.rotation;
  t.scaling = p.target.scaling;
  t.refresh_num = p.target.refresh.num;
  t.refresh_den = p.target.refresh.den;
  t.scanline_ordering = p.target.scanline_ordering;
  t.target_available = p.target.target_available != 0;
  t.status_flags = p.target.status_flags;
  s.flags = p.flags;
  return s;
}

ccd::PathInfo path_info_from(const SavedPath& s, bool va) {
  ccd::PathInfo p;
  p.source.adapter = ccd_luid(s.source.adapter);
  p.source.id = s.source.id;
  p.source.status_flags = s.source.status_flags;
  const auto& t = s.target;
  p.target.adapter = ccd_luid(t.adapter);
  p.target.id = t.id;
  if (va) {
    p.source.mode_info_idx = pack(s.source.mode_idx, s.source.clone_group);
    p.target.mode_info_idx = pack(t.mode_idx, t.desktop_idx);
  } else {
    p.source.mode_info_idx = s.source.mode_idx.value_or(ccd::kModeIdxInvalid);
    p.target.mode_info_idx = t.mode_idx.value_or(ccd::kModeIdxInvalid);
  }
  p.target.output_technology = t.output_technology;
  p.target.rotation = t.rotation;
  p.target.scaling = t.scaling;
  p.target.refresh = {t.refresh_num, t.refresh_den};
  p.target.scanline_ordering = t.scanline_ordering;
  p.target.target_available = t.target_available ? 1 : 0;
  p.target.status_flags = t.status_flags;
  p.flags = s.flags;
  return p;
}

std::expected<SavedMode, PlatformError> saved_mode_from(const ccd::ModeInfo& m) {
  SavedMode s;
  s.info_type = m.info_type;
  s.id = m.id;
  s.adapter = luid_from(m.adapter);
  switch (m.info_type) {
    case kModeSource: {
      const auto& b = m.body.source;
      s.body = SourceMode{b.width, b.height, b.pixel_format, b.position.x, b.position.y};
      break;
    }
    case kModeTarget: {
      const auto& b = m.body.target;
      s.body = TargetMode{b.pixel_rate,    {b.h_sync.num, b.h_sync.den}, {b.v_sync.num, b.v_sync.den},
                          {b.active.cx, b.active.cy}, {b.total.cx, b.total.cy}, b.signal_flags, b.scanline_ordering};
      break;
    }
    case kModeDesktop: {
      const auto& b = m.body.desktop;
      s.body = DesktopImage{{b.path_source_size.x, b.path_source_size.y},
                            {b.region.left, b.region.top, b.region.right, b.region.bottom},
                            {b.clip.left, b.clip.top, b.clip.right, b.clip.bottom}};
      break;
    }
    default: return std::unexpected(PlatformError::other(fmt::format("unknown display mode info type {}", m.info_type)));
  }
  return s;
}

std::optional<ccd::ModeInfo> mode_info_from(const SavedMode& s) {
  ccd::ModeInfo m;
  m.info_type = s.info_type;
  m.id = s.id;
  m.adapter = ccd_luid(s.adapter);
  if (auto* b = std::get_if<SourceMode>(&s.body)) {
    if (s.info_type != kModeSource) return std::nullopt;
    m.body.source = {b->width, b->height, b->pixel_format, {b->x, b->y}};
  } else if (auto* t = std::get_if<TargetMode>(&s.body)) {
    if (s.info_type != kModeTarget) return std::nullopt;
    m.body.target = {t->pixel_rate,
                     {t->h_sync[0], t->h_sync[1]},
                     {t->v_sync[0], t->v_sync[1]},
                     {t->active[0], t->active[1]},
                     {t->total[0], t->total[1]},
                     t->signal_flags,
                     t->scanline_ordering};
  } else {
    const auto& d = std::get<DesktopImage>(s.body);
    if (s.info_type != kModeDesktop) return std::nullopt;
    m.body.desktop = {{d.path_source_size[0], d.path_source_size[1]},
                      {d.region[0], d.region[1], d.region[2], d.region[3]},
                      {d.clip[0], d.clip[1], d.clip[2], d.clip[3]}};
  }
  return m;
}

std::expected<CcdConfig, PlatformError> query_display_config(DisplayCalls& c, std::uint32_t flags) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint32_t np = 0, nm = 0;
    if (auto rc = c.get_buffer_sizes(flags, np, nm); rc != 0) {
      return std::unexpected(PlatformError::os(rc, "GetDisplayConfigBufferSizes"));
    }
    CcdConfig cfg;
    cfg.paths.resize(np);
    cfg.modes.resize(nm);
    std::uint32_t wp = np, wm = nm;
    const auto rc = c.query_config(flags, wp, cfg.paths.data(), wm, cfg.modes.data());
    if (rc == ccd::kErrorInsufficientBuffer) continue;
    if (rc != 0) return std::unexpected(PlatformError::os(rc, "QueryDisplayConfig"));
    cfg.paths.resize(std::min(wp, np));
    cfg.modes.resize(std::min(wm, nm));
    return cfg;
  }
  return std::unexpected(PlatformError::other("QueryDisplayConfig: display configuration keeps changing"));
}

std::expected<SavedTopology, PlatformError> capture_topology(DisplayCalls& c) {
  bool va = true;
  auto cfg = query_display_config(c, ccd::kQdcOnlyActivePaths | ccd::kQdcVirtualModeAware);
  if (!cfg && cfg.error().kind == PlatformError::Kind::Os && cfg.error().code == ccd::kErrorInvalidParameter) {
    CV_LOG_DEBUG(kCcdLog, "virtual-mode-aware CCD query not supported; using the legacy form");
    va = false;
    cfg = query_display_config(c, ccd::kQdcOnlyActivePaths);
  }
  if (!cfg) return std::unexpected(cfg.error());
  SavedTopology t;
  t.virtual_aware = va;
  IdentityCache cache;
  for (const auto& p : cfg->paths) {
    auto s = saved_path_from(p, va);
    s.target.identity = read_target_identity(c, cache, s.target.adapter, s.target.id);
    t.paths.push_back(std::move(s));
  }
  for (const auto& m : cfg->modes) {
    auto s = saved_mode_from(m);
    if (!s) return std::unexpected(s.error());
    t.modes.push_back(std::move(*s));
  }
  if (auto bad = validate_saved_topology(t)) {
    return std::unexpected(PlatformError::other(TopologyError{TopologyError::Kind::Invalid, *bad, 0}.display()));
  }
  return t;
}

std::int32_t set_display_config(DisplayCalls& c, const SavedTopology& t, std::uint32_t flags, bool with_modes) {
  std::vector<ccd::PathInfo> paths;
  for (const auto& p : t.paths) paths.push_back(path_info_from(p, t.virtual_aware));
  std::vector<ccd::ModeInfo> modes;
  for (const auto& m : t.modes) {
    auto r = mode_info_from(m);
    if (!r) return -1;
    modes.push_back(*r);
  }
  flags |= ccd::kSdcUseSuppliedDisplayConfig;
  if (t.virtual_aware) flags |= ccd::kSdcVirtualModeAware;
  return c.set_config(static_cast<std::uint32_t>(paths.size()), paths.data(),
                      with_modes ? static_cast<std::uint32_t>(modes.size()) : 0, with_modes ? modes.data() : nullptr,
                      flags);
}

std::expected<void, PlatformError> extend_all_displays(DisplayCalls& c) {
  if (auto rc = c.set_config(0, nullptr, 0, nullptr, ccd::kSdcApply | ccd::kSdcTopologyExtend); rc != 0) {
    return std::unexpected(PlatformError::os(rc, "SetDisplayConfig(TOPOLOGY_EXTEND)"));
  }
  return {};
}

std::expected<std::vector<LiveTarget>, PlatformError> list_live_targets(DisplayCalls& c) {
  auto cfg = query_display_config(c, ccd::kQdcAllPaths);
  if (!cfg) return std::unexpected(cfg.error());
  IdentityCache cache;
  std::unordered_map<TargetKey, std::size_t, TargetKeyHash> seen;
  std::vector<LiveTarget> out;
  for (const auto& p : cfg->paths) {
    const TargetKey key{luid_from(p.target.adapter), p.target.id};
    if (auto it = seen.find(key); it != seen.end()) {
      out[it->second].available = out[it->second].available || p.target.target_available != 0;
      continue;
    }
    seen.emplace(key, out.size());
    LiveTarget l;
    l.identity = read_target_identity(c, cache, key.adapter, key.id);
    l.adapter = key.adapter;
    l.id = key.id;
    l.output_technology = p.target.output_technology;
    l.available = p.target.target_available != 0;
    out.push_back(std::move(l));
  }
  return out;
}

bool any_display_active(DisplayCalls& c) {
  auto cfg = query_display_config(c, ccd::kQdcOnlyActivePaths);
  return cfg && !cfg->paths.empty();
}

std::expected<std::string, PlatformError> apply_saved_topology(DisplayCalls& c, const SavedTopology* saved) {
  if (saved) {
    auto live = list_live_targets(c);
    if (!live) {
      CV_LOG_WARN(kCcdLog, "cannot enumerate display targets for matching", "error", live.error().display());
    } else {
      auto remap = remap_saved_adapters(*saved, *live);
      if (remap.missing.size() == saved->paths.size()) {
        CV_LOG_WARN(kCcdLog, "none of the saved monitors is present any more");
      } else {
        if (!remap.missing.empty()) {
          CV_LOG_WARN(kCcdLog, "some saved monitors are gone; restoring the rest", "missing", remap.missing.size());
        }
        const auto t = match_saved_targets(*saved, remap);
        struct Method {
          const char* name;
          std::uint32_t flags;
          bool modes;
        };
        for (const Method& m : {Method{"supplied configuration",
                                       ccd::kSdcApply | ccd::kSdcSaveToDatabase | ccd::kSdcAllowChanges, true},
                                Method{"supplied configuration (not saved to database)",
                                       ccd::kSdcApply | ccd::kSdcAllowChanges, true},
                                Method{"supplied paths without modes", ccd::kSdcApply | ccd::kSdcAllowChanges, false}}) {
          const auto rc = set_display_config(c, t, m.flags, m.modes);
          if (rc != 0) {
            CV_LOG_WARN(kCcdLog, "SetDisplayConfig rejected the saved topology", "method", m.name, "rc", rc);
            continue;
          }
          if (any_display_active(c)) return std::string(m.name);
          CV_LOG_ERROR(kCcdLog, "applied, but no display is active", "method", m.name);
        }
      }
    }
  }
  const bool internal_only = saved && !saved->paths.empty() &&
                             std::ranges::all_of(saved->paths, [](const SavedPath& p) {
                               return is_internal_technology(p.target.output_technology);
                             });
  struct Fallback {
    const char* name;
    std::uint32_t flags;
  };
  const Fallback database{"database", ccd::kSdcApply | ccd::kSdcUseDatabaseCurrent};
  const Fallback database_changes{"database (allow changes)",
                                  ccd::kSdcApply | ccd::kSdcUseDatabaseCurrent | ccd::kSdcAllowChanges};
  const Fallback extend{"extend", ccd::kSdcApply | ccd::kSdcTopologyExtend};
  const Fallback internal{"internal only", ccd::kSdcApply | ccd::kSdcTopologyInternal};
  const std::vector<Fallback> ladder = internal_only ? std::vector{database, database_changes, internal, extend}
                                                     : std::vector{database, database_changes, extend, internal};
  for (const auto& f : ladder) {
    const auto rc = c.set_config(0, nullptr, 0, nullptr, f.flags);
    if (rc != 0) {
      CV_LOG_WARN(kCcdLog, "SetDisplayConfig fallback rejected", "method", f.name, "rc", rc);
      continue;
    }
    if (any_display_active(c)) return std::string(f.name);
    CV_LOG_ERROR(kCcdLog, "applied, but no display is active", "method", f.name);
  }
  return std::unexpected(PlatformError::other("could not restore the display topology by any method"));
}

std::optional<std::string> find_vdd_hardware_id(const std::vector<std::string>& ids) {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto low = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
      if (low(a[i]) != low(b[i])) return false;
    }
    return true;
  };
  for (const auto& id : ids) {
    if (same(id, "KivVDD") || same(id, "Root\\KivVDD")) return id;
  }
  return std::nullopt;
}

std::string problem_code_text(const VddDevice& d) {
  std::string state;
  if (d.problem == 0) {
    state = (d.status & ccd::kDnStarted) ? "started" : "stopped";
  } else if (d.problem == ccd::kProblemDisabled) {
    state = "disabled";
  } else if (d.problem == ccd::kProblemFailedInstall) {
    state = "no driver installed (problem 28)";
  } else {
    state = fmt::format("problem code {}", d.problem);
  }
  return fmt::format("{} [{}], driver bound: {}", d.instance_id, state, d.has_driver ? "true" : "false");
}

std::expected<std::optional<VddDevice>, PlatformError> find_vdd_device(DisplayCalls& c) {
  auto nodes = c.display_devices();
  if (!nodes) return std::unexpected(nodes.error());
  for (const auto& n : *nodes) {
    auto hw = find_vdd_hardware_id(n.hardware_ids);
    if (!hw || !n.status_problem) continue;
    return VddDevice{n.instance_id, *hw, n.status_problem->first, n.status_problem->second, n.has_driver};
  }
  return std::optional<VddDevice>{};
}

}  // namespace cv::display
