#include "display/topology.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "display/json_text.hpp"

namespace cv::display {

namespace {
constexpr std::string_view kTopologyLog = "corvane_display::topology";
}

std::string luid_debug(const Luid& l) { return fmt::format("Luid {{ high: {}, low: {} }}", l.high, l.low); }

std::string TopologyError::display() const {
  switch (kind) {
    case Kind::Json: return "topology JSON: " + message;
    case Kind::UnsupportedVersion: return fmt::format("unsupported topology format version {}", version);
    case Kind::Invalid: return "invalid topology: " + message;
  }
  return message;
}

bool is_internal_technology(std::int32_t t) {
  return t == kTechLvds || t == kTechDisplayPortEmbedded || t == kTechUdiEmbedded || t == kTechInternal;
}
bool is_indirect_technology(std::int32_t t) { return t == kTechIndirectWired || t == kTechIndirectVirtual; }

// ---- writer

namespace {

class Writer {
public:
  std::string out;
  bool first = true;
  void open() {
    out.push_back('{');
    first = true;
  }
  void close() {
    out.push_back('}');
    first = false;
  }
  void key(std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, k);
    out.push_back(':');
  }
  template <class N>
  void num(std::string_view k, N v) {
    key(k);
    out += fmt::format("{}", v);
  }
  void opt(std::string_view k, const std::optional<std::uint32_t>& v) {
    key(k);
    out += v ? fmt::format("{}", *v) : std::string("null");
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out += v ? "true" : "false";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    append_json_string(out, v);
  }
  template <class N, std::size_t M>
  void tuple(std::string_view k, const std::array<N, M>& a) {
    key(k);
    out.push_back('[');
    for (std::size_t i = 0; i < M; ++i) {
      if (i) out.push_back(',');
      out += fmt::format("{}", a[i]);
    }
    out.push_back(']');
  }
  void luid(std::string_view k, const Luid& l) {
    key(k);
    open();
    num("high", l.high);
    num("low", l.low);
    close();
  }
};

void write_path(Writer& w, const SavedPath& p) {
  w.open();
  w.key("source");
  w.open();
  w.luid("adapter", p.source.adapter);
  w.num("id", p.source.id);
  w.opt("mode_idx", p.source.mode_idx);
  w.opt("clone_group", p.source.clone_group);
  w.num("status_flags", p.source.status_flags);
  w.close();
  w.key("target");
  w.open();
  const auto& t = p.target;
  w.luid("adapter", t.adapter);
  w.num("id", t.id);
  w.opt("mode_idx", t.mode_idx);
  w.opt("desktop_idx", t.desktop_idx);
  w.num("output_technology", t.output_technology);
  w.num("rotation", t.rotation);
  w.num("scaling", t.scaling);
  w.num("refresh_num", t.refresh_num);
  w.num("refresh_den", t.refresh_den);
  w.num("scanline_ordering", t.scanline_ordering);
  w.boolean("target_available", t.target_available);
  w.num("status_flags", t.status_flags);
  w.key("identity");
  w.open();
  w.text("adapter_path", t.identity.adapter_path);
  w.text("device_path", t.identity.device_path);
  w.text("friendly_name", t.identity.friendly_name);
  w.num("edid_manufacture_id", t.identity.edid_manufacture_id);
  w.num("edid_product_code", t.identity.edid_product_code);
  w.num("connector_instance", t.identity.connector_instance);
  w.close();
  w.close();
  w.num("flags", p.flags);
  w.close();
}

void write_mode(Writer& w, const SavedMode& m) {
  w.open();
  w.num("info_type", m.info_type);
  w.num("id", m.id);
  w.luid("adapter", m.adapter);
  w.key("body");
  w.open();
  if (auto* s = std::get_if<SourceMode>(&m.body)) {
    w.key("Source");
    w.open();
    w.num("width", s->width);
    w.num("height", s->height);
    w.num("pixel_format", s->pixel_format);
    w.num("x", s->x);
    w.num("y", s->y);
    w.close();
  } else if (auto* t = std::get_if<TargetMode>(&m.body)) {
    w.key("Target");
    w.open();
    w.num("pixel_rate", t->pixel_rate);
    w.tuple("h_sync", t->h_sync);
    w.tuple("v_sync", t->v_sync);
    w.tuple("active", t->active);
    w.tuple("total", t->total);
    w.num("signal_flags", t->signal_flags);
    w.num("scanline_ordering", t->scanline_ordering);
    w.close();
  } else {
    const auto& d = std::get<DesktopImage>(m.body);
    w.key("DesktopImage");
    w.open();
    w.tuple("path_source_size", d.path_source_size);
    w.tuple("region", d.region);
    w.tuple("clip", d.clip);
    w.close();
  }
  w.close();
  w.close();
}

}  // namespace

std::string serialize_saved_topology(const SavedTopology& t) {
  Writer w;
  w.open();
  w.num("version", t.version);
  w.boolean("virtual_aware", t.virtual_aware);
  w.key("paths");
  w.out.push_back('[');
  for (std::size_t i = 0; i < t.paths.size(); ++i) {
    if (i) w.out.push_back(',');
    write_path(w, t.paths[i]);
  }
  w.out.push_back(']');
  w.first = false;
  w.key("modes");
  w.out.push_back('[');
  for (std::size_t i = 0; i < t.modes.size(); ++i) {
    if (i) w.out.push_back(',');
    write_mode(w, t.modes[i]);
  }
  w.out.push_back(']');
  w.first = false;
  w.close();
  return std::move(w.out);
}

// ---- reader

namespace {

using nlohmann::json;

struct ReadError {
  std::string message;
};

// One record being read: its object and the struct name the messages use.
class Rec {
public:
  Rec(const json& j, std::string_view name) : j_(j), name_(name) {
    if (!j.is_object()) throw ReadError{fmt::format("invalid type: expected {}", name)};
  }
  const json& req(std::string_view key) const {
    auto it = j_.find(std::string(key));
    if (it == j_.end()) throw ReadError{fmt::format("missing field `{}` in {}", key, name_)};
    return *it;
  }
  const json* opt(std::string_view key) const {
    auto it = j_.find(std::string(key));
    return it == j_.end() ? nullptr : &*it;
  }
  template <class N>
  N integer(std::string_view key) const {
    return as_int<N>(req(key), key);
  }
  template <class N>
  N as_int(const json& v, std::string_view key) const {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<N>::max())) return static_cast<N>(u);
    } else if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<N>) {
        if (s >= std::numeric_limits<N>::min() && s <= std::numeric_limits<N>::max()) return static_cast<N>(s);
      }
    }
    throw ReadError{fmt::format("invalid value for `{}` in {}: expected an integer of its width", key, name_)};
  }
  std::optional<std::uint32_t> index(std::string_view key) const {
    const json* v = opt(key);
    if (!v || v->is_null()) return std::nullopt;
    return as_int<std::uint32_t>(*v, key);
  }
  bool boolean(std::string_view key) const {
    const json& v = req(key);
    if (!v.is_boolean()) throw ReadError{fmt::format("invalid type for `{}` in {}: expected a boolean", key, name_)};
    return v.get<bool>();
  }
  std::string text(std::string_view key) const {
    const json& v = req(key);
    if (!v.is_string()) throw ReadError{fmt::format("invalid type for `{}` in {}: expected a string", key, name_)};
    return v.get<std::string>();
  }
  template <class N, std::size_t M>
  std::array<N, M> tuple(std::string_view key) const {
    const json& v = req(key);
    if (!v.is_array() || v.size() != M) {
      throw ReadError{fmt::format("invalid value for `{}`: expected a tuple of size {}", key, M)};
    }
    std::array<N, M> a{};
    for (std::size_t i = 0; i < M; ++i) a[i] = as_int<N>(v[i], key);
    return a;
  }

private:
  const json& j_;
  std::string_view name_;
};

Luid read_luid(const json& j) {
  Rec r(j, "struct Luid");
  return {r.integer<std::int32_t>("high"), r.integer<std::uint32_t>("low")};
}

SavedPath read_path(const json& j) {
  Rec r(j, "struct SavedPath");
  SavedPath p;
  {
    Rec s(r.req("source"), "struct SavedSource");
    p.source.adapter = read_luid(s.req("adapter"));
    p.source.id = s.integer<std::uint32_t>("id");
    p.source.mode_idx = s.index("mode_idx");
    p.source.clone_group = s.index("clone_group");
    p.source.status_flags = s.integer<std::uint32_t>("status_flags");
  }
  {
    Rec t(r.req("target"), "struct SavedTarget");
    auto& o = p.target;
    o.adapter = read_luid(t.req("adapter"));
    o.id = t.integer<std::uint32_t>("id");
    o.mode_idx = t.index("mode_idx");
    o.desktop_idx = t.index("desktop_idx");
    o.output_technology = t.integer<std::int32_t>("output_technology");
    o.rotation = t.integer<std::int32_t>("rotation");
    o.scaling = t.integer<std::int32_t>("scaling");
    o.refresh_num = t.integer<std::uint32_t>("refresh_num");
    o.refresh_den = t.integer<std::uint32_t>("refresh_den");
    o.scanline_ordering = t.integer<std::int32_t>("scanline_ordering");
    o.target_available = t.boolean("target_available");
    o.status_flags = t.integer<std::uint32_t>("status_flags");
    Rec i(t.req("identity"), "struct TargetIdentity");
    o.identity.adapter_path = i.text("adapter_path");
    o.identity.device_path = i.text("device_path");
    o.identity.friendly_name = i.text("friendly_name");
    o.identity.edid_manufacture_id = i.integer<std::uint16_t>("edid_manufacture_id");
    o.identity.edid_product_code = i.integer<std::uint16_t>("edid_product_code");
    o.identity.connector_instance = i.integer<std::uint32_t>("connector_instance");
  }
  p.flags = r.integer<std::uint32_t>("flags");
  return p;
}

ModeBody read_body(const json& j) {
  if (!j.is_object() || j.size() != 1) {
    throw ReadError{"invalid type: expected enum ModeBody (an object with one variant key)"};
  }
  const auto it = j.begin();
  const std::string name = it.key();
  const json& v = it.value();
  if (name == "Source") {
    Rec r(v, "struct variant ModeBody::Source");
    return SourceMode{r.integer<std::uint32_t>("width"), r.integer<std::uint32_t>("height"),
                      r.integer<std::int32_t>("pixel_format"), r.integer<std::int32_t>("x"), r.integer<std::int32_t>("y")};
  }
  if (name == "Target") {
    Rec r(v, "struct variant ModeBody::Target");
    TargetMode t;
    t.pixel_rate = r.integer<std::uint64_t>("pixel_rate");
    t.h_sync = r.tuple<std::uint32_t, 2>("h_sync");
    t.v_sync = r.tuple<std::uint32_t, 2>("v_sync");
    t.active = r.tuple<std::uint32_t, 2>("active");
    t.total = r.tuple<std::uint32_t, 2>("total");
    t.signal_flags = r.integer<std::uint32_t>("signal_flags");
    t.scanline_ordering = r.integer<std::int32_t>("scanline_ordering");
    return t;
  }
  if (name == "DesktopImage") {
    Rec r(v, "struct variant ModeBody::DesktopImage");
    DesktopImage d;
    d.path_source_size = r.tuple<std::int32_t, 2>("path_source_size");
    d.region = r.tuple<std::int32_t, 4>("region");
    d.clip = r.tuple<std::int32_t, 4>("clip");
    return d;
  }
  throw ReadError{fmt::format("unknown variant `{}`, expected one of `Source`, `Target`, `DesktopImage`", name)};
}

SavedMode read_mode(const json& j) {
  Rec r(j, "struct SavedMode");
  SavedMode m;
  m.info_type = r.integer<std::int32_t>("info_type");
  m.id = r.integer<std::uint32_t>("id");
  m.adapter = read_luid(r.req("adapter"));
  m.body = read_body(r.req("body"));
  return m;
}

std::vector<const json*> array_of(const Rec& r, std::string_view key, std::string_view what) {
  const json& v = r.req(key);
  if (!v.is_array()) throw ReadError{fmt::format("invalid type for `{}`: expected a sequence of {}", key, what)};
  std::vector<const json*> out;
  for (const auto& e : v) out.push_back(&e);
  return out;
}

}  // namespace

std::expected<SavedTopology, TopologyError> deserialize_saved_topology(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::unexpected(TopologyError{TopologyError::Kind::Json, doc.error(), 0});
  SavedTopology t;
  try {
    Rec r(*doc, "struct SavedTopology");
    t.version = r.integer<std::uint32_t>("version");
    t.virtual_aware = r.boolean("virtual_aware");
    for (const json* p : array_of(r, "paths", "struct SavedPath")) t.paths.push_back(read_path(*p));
    for (const json* m : array_of(r, "modes", "struct SavedMode")) t.modes.push_back(read_mode(*m));
  } catch (const ReadError& e) {
    return std::unexpected(TopologyError{TopologyError::Kind::Json, e.message, 0});
  } catch (const std::exception& e) {
    return std::unexpected(TopologyError{TopologyError::Kind::Json, e.what(), 0});
  }
  if (t.version != 1) return std::unexpected(TopologyError{TopologyError::Kind::UnsupportedVersion, {}, t.version});
  if (auto bad = validate_saved_topology(t)) return std::unexpected(TopologyError{TopologyError::Kind::Invalid, *bad, 0});
  return t;
}

std::optional<std::string> validate_saved_topology(const SavedTopology& t) {
  if (t.paths.empty()) return std::string("no paths");
  auto check = [&](std::size_t i, const std::optional<std::uint32_t>& n, std::int32_t kind,
                   std::string_view role) -> std::optional<std::string> {
    if (!n) return std::nullopt;
    if (*n < t.modes.size() && t.modes[*n].info_type == kind) return std::nullopt;
    return fmt::format("path {}: {} mode index {} out of range or of wrong type", i, role, *n);
  };
  for (std::size_t i = 0; i < t.paths.size(); ++i) {
    const auto& p = t.paths[i];
    if (auto e = check(i, p.source.mode_idx, kModeSource, "source")) return e;
    if (auto e = check(i, p.target.mode_idx, kModeTarget, "target")) return e;
    if (auto e = check(i, p.target.desktop_idx, kModeDesktop, "desktop")) return e;
  }
  return std::nullopt;
}

// ---- remap

namespace {

bool same_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::uint32_t match_score(const SavedTarget& s, const LiveTarget& l) {
  const auto& a = s.identity;
  const auto& b = l.identity;
  if (!a.device_path.empty() && same_folded(a.device_path, b.device_path)) return 100;
  if (!a.adapter_path.empty() && same_folded(a.adapter_path, b.adapter_path) && s.id == l.id) return 80;
  if (a.edid_manufacture_id != 0 && a.edid_manufacture_id == b.edid_manufacture_id &&
      a.edid_product_code == b.edid_product_code && s.id == l.id) {
    return a.connector_instance == b.connector_instance ? 60 : 50;
  }
  if (s.adapter == l.adapter && s.id == l.id && s.output_technology == l.output_technology) return 30;
  return 0;
}

}  // namespace

TopologyRemap remap_saved_adapters(const SavedTopology& saved, const std::vector<LiveTarget>& live) {
  struct Candidate {
    std::size_t path;
    std::uint32_t score;
    std::size_t live;
  };
  std::vector<Candidate> cands;
  for (std::size_t i = 0; i < saved.paths.size(); ++i) {
    for (std::size_t j = 0; j < live.size(); ++j) {
      if (!live[j].available) continue;
      if (auto s = match_score(saved.paths[i].target, live[j])) cands.push_back({i, s, j});
    }
  }
  std::ranges::sort(cands, [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.path != b.path) return a.path < b.path;
    return a.live < b.live;
  });
  TopologyRemap r;
  std::vector<bool> path_done(saved.paths.size()), live_done(live.size());
  for (const auto& c : cands) {
    if (path_done[c.path] || live_done[c.live]) continue;
    path_done[c.path] = live_done[c.live] = true;
    const auto& st = saved.paths[c.path].target;
    const auto& lt = live[c.live];
    r.targets[TargetKey{st.adapter, st.id}] = TargetKey{lt.adapter, lt.id};
    auto [it, fresh] = r.adapters.try_emplace(st.adapter, lt.adapter);
    if (!fresh && !(it->second == lt.adapter)) {
      CV_LOG_WARN(kTopologyLog, "targets of one saved adapter map to different adapters now", "saved", luid_debug(st.adapter));
    }
  }
  for (std::size_t i = 0; i < saved.paths.size(); ++i) {
    if (!path_done[i]) r.missing.push_back(i);
  }
  return r;
}

SavedTopology match_saved_targets(const SavedTopology& saved, const TopologyRemap& remap) {
  SavedTopology out;
  out.version = saved.version;
  out.virtual_aware = saved.virtual_aware;
  std::set<std::size_t> missing(remap.missing.begin(), remap.missing.end());
  std::set<std::uint32_t> used;
  for (std::size_t i = 0; i < saved.paths.size(); ++i) {
    if (missing.contains(i)) continue;
    const auto& p = saved.paths[i];
    for (const auto& n : {p.source.mode_idx, p.target.mode_idx, p.target.desktop_idx}) {
      if (n) used.insert(*n);
    }
  }
  std::unordered_map<std::uint32_t, std::uint32_t> renumber;
  for (std::size_t m = 0; m < saved.modes.size(); ++m) {
    if (!used.contains(static_cast<std::uint32_t>(m))) continue;
    renumber[static_cast<std::uint32_t>(m)] = static_cast<std::uint32_t>(out.modes.size());
    SavedMode mode = saved.modes[m];
    if (auto a = remap.adapters.find(mode.adapter); a != remap.adapters.end()) mode.adapter = a->second;
    out.modes.push_back(std::move(mode));
  }
  auto rewrite = [&](std::optional<std::uint32_t>& n) {
    if (!n) return;
    auto it = renumber.find(*n);
    n = it == renumber.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  };
  for (std::size_t i = 0; i < saved.paths.size(); ++i) {
    if (missing.contains(i)) continue;
    SavedPath p = saved.paths[i];
    rewrite(p.source.mode_idx);
    rewrite(p.target.mode_idx);
    rewrite(p.target.desktop_idx);
    if (auto t = remap.targets.find(TargetKey{p.target.adapter, p.target.id}); t != remap.targets.end()) {
      p.target.adapter = t->second.adapter;
      p.target.id = t->second.id;
    }
    if (auto a = remap.adapters.find(p.source.adapter); a != remap.adapters.end()) p.source.adapter = a->second;
    out.paths.push_back(std::move(p));
  }
  return out;
}

}  // namespace cv::display
