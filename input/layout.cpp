#include "input/layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cv::input {

double to_units(std::uint32_t pixels, std::uint32_t dpi) {
  return static_cast<double>(pixels) * 96.0 / static_cast<double>(std::max<std::uint32_t>(dpi, 48));
}

ScreenLayout layout_in_dips(const std::vector<DeviceScreens>& devices,
                            const std::vector<config::PlacementConfig>& placements, std::uint64_t revision) {
  ScreenLayout out;
  out.revision = revision;
  for (const auto& d : devices) {
    const auto text = device_id_text(d.device);
    for (const auto& s : d.screens) {
      const auto p = std::ranges::find_if(placements, [&](const config::PlacementConfig& c) {
        return c.screen_id == s.id && c.device_id == text;
      });
      if (p == placements.end()) continue;
      out.screens.push_back(LayoutScreen{d.device, static_cast<double>(p->x), static_cast<double>(p->y),
                                         to_units(s.w, s.dpi), to_units(s.h, s.dpi), s.id, s.w, s.h});
    }
  }
  return out;
}

std::vector<config::PlacementConfig> auto_place(const DeviceScreens& local, const DeviceScreens& partner, Edge side) {
  std::vector<config::PlacementConfig> out;
  if (local.screens.empty()) return out;
  const auto local_text = device_id_text(local.device);
  double min_x = std::numeric_limits<double>::max(), min_y = std::numeric_limits<double>::max();
  double max_x = std::numeric_limits<double>::lowest(), max_y = std::numeric_limits<double>::lowest();
  struct Rect {
    double x, y, w, h;
  };
  std::optional<Rect> primary;
  std::optional<Rect> first;
  for (const auto& s : local.screens) {
    const double scale = 96.0 / static_cast<double>(std::max<std::uint32_t>(s.dpi, 48));
    const auto px = round_sat(static_cast<double>(s.x) * scale);
    const auto py = round_sat(static_cast<double>(s.y) * scale);
    const Rect r{static_cast<double>(px), static_cast<double>(py), to_units(s.w, s.dpi), to_units(s.h, s.dpi)};
    out.push_back({local_text, s.id, px, py});
    min_x = std::min(min_x, r.x);
    min_y = std::min(min_y, r.y);
    max_x = std::max(max_x, r.x + r.w);
    max_y = std::max(max_y, r.y + r.h);
    if (!first) first = r;
    if (s.primary) primary = r;  // the last flagged one
  }
  const Rect p = primary ? *primary : *first;
  const auto partner_text = device_id_text(partner.device);
  for (std::size_t i = 0; i < partner.screens.size(); ++i) {
    const auto& s = partner.screens[i];
    const double w = to_units(s.w, s.dpi), h = to_units(s.h, s.dpi);
    double x = p.x + (p.w - w) * 0.5;
    double y = p.y + (p.h - h) * 0.5;
    switch (side) {
      case Edge::Left: x = min_x - w; break;
      case Edge::Top: y = min_y - h; break;
      case Edge::Bottom: y = max_y; break;
      default: x = max_x; break;
    }
    const double step = 64.0 * static_cast<double>(i);
    out.push_back({partner_text, s.id, round_sat(x + step), round_sat(y + step)});
  }
  return out;
}

std::vector<config::PlacementConfig> missing_placements(const std::vector<config::PlacementConfig>& proposed,
                                                        const std::vector<config::PlacementConfig>& saved) {
  std::vector<config::PlacementConfig> out;
  for (const auto& p : proposed) {
    const bool known = std::ranges::any_of(saved, [&](const config::PlacementConfig& s) {
      return s.device_id == p.device_id && s.screen_id == p.screen_id;
    });
    if (!known) out.push_back(p);
  }
  return out;
}

std::vector<config::PlacementConfig> make_room_for_placements(std::vector<config::PlacementConfig>& saved,
                                                              std::size_t needed, std::size_t max,
                                                              const std::vector<DeviceScreens>& present,
                                                              const std::vector<std::string>& paired) {
  std::vector<config::PlacementConfig> removed;
  const std::size_t free = saved.size() < max ? max - saved.size() : 0;
  if (needed <= free) return removed;
  std::size_t wanted = needed - free;
  std::vector<std::pair<std::string, std::uint32_t>> shown;
  std::vector<std::string> known = paired;
  for (const auto& d : present) {
    const auto text = device_id_text(d.device);
    known.push_back(text);
    for (const auto& s : d.screens) shown.emplace_back(text, s.id);
  }
  const auto absent = [&](const config::PlacementConfig& p) {
    return !std::ranges::any_of(shown, [&](const auto& s) { return s.first == p.device_id && s.second == p.screen_id; });
  };
  const auto stale = [&](const config::PlacementConfig& p) { return std::ranges::find(known, p.device_id) == known.end(); };
  // A device no longer paired gives up its places before a paired one's unplugged monitor.
  for (const bool only_stale : {true, false}) {
    std::erase_if(saved, [&](const config::PlacementConfig& p) {
      if (wanted == 0 || !absent(p) || (only_stale && !stale(p))) return false;
      removed.push_back(p);
      --wanted;
      return true;
    });
  }
  return removed;
}

std::vector<config::PlacementConfig> placements_to_dto(const ScreenLayout& layout) {
  std::vector<config::PlacementConfig> out;
  out.reserve(layout.screens.size());
  for (const auto& s : layout.screens) out.push_back({device_id_text(s.device), s.screen_id, round_sat(s.x), round_sat(s.y)});
  return out;
}

EdgeContact edge_hit_test(const std::vector<Screen>& screens, std::int32_t x, std::int32_t y) {
  const auto s = std::ranges::find_if(screens, [&](const Screen& c) { return c.contains(x, y); });
  if (s == screens.end()) return {};
  auto other_contains = [&](std::int64_t px, std::int64_t py) {
    return std::ranges::any_of(screens, [&](const Screen& c) { return c.id != s->id && c.contains(px, py); });
  };
  const std::int64_t sx = s->x, sy = s->y, w = s->w, h = s->h;
  Edge edge = Edge::None;
  std::int64_t along = 0, length = 1;
  if (x <= sx && !other_contains(sx - 1, y)) {
    edge = Edge::Left, along = y - sy, length = h;
  } else if (x >= sx + w - 1 && !other_contains(sx + w, y)) {
    edge = Edge::Right, along = y - sy, length = h;
  } else if (y <= sy && !other_contains(x, sy - 1)) {
    edge = Edge::Top, along = x - sx, length = w;
  } else if (y >= sy + h - 1 && !other_contains(x, sy + h)) {
    edge = Edge::Bottom, along = x - sx, length = w;
  } else {
    return {};
  }
  EdgeContact c;
  c.edge = edge;
  c.screen_id = s->id;
  c.rel = static_cast<double>(along) / static_cast<double>(std::max<std::int64_t>(length - 1, 1));
  c.corner = static_cast<std::int32_t>(std::min(along, length - 1 - along));
  return c;
}

std::optional<Neighbour> neighbour_across_edge(const ScreenLayout& layout, const DeviceId& device,
                                               std::uint32_t screen_id, Edge edge, double rel) {
  const auto src = std::ranges::find_if(layout.screens, [&](const LayoutScreen& s) {
    return s.device == device && s.screen_id == screen_id;
  });
  if (src == layout.screens.end()) return std::nullopt;
  if (edge != Edge::Left && edge != Edge::Right && edge != Edge::Top && edge != Edge::Bottom) return std::nullopt;
  rel = std::isnan(rel) ? 0.0 : std::clamp(rel, 0.0, 1.0);
  const bool vertical_edge = edge == Edge::Left || edge == Edge::Right;
  // The crossing point's coordinate along the edge.
  const double p = vertical_edge ? src->y + rel * src->h : src->x + rel * src->w;
  std::optional<Neighbour> best;
  double best_gap = 0;
  for (const auto& c : layout.screens) {
    if (c.device == src->device && c.screen_id == src->screen_id) continue;
    Edge entry;
    bool facing;
    switch (edge) {
      case Edge::Left: facing = std::abs(c.x + c.w - src->x) <= 2, entry = Edge::Right; break;
      case Edge::Right: facing = std::abs(c.x - (src->x + src->w)) <= 2, entry = Edge::Left; break;
      case Edge::Top: facing = std::abs(c.y + c.h - src->y) <= 2, entry = Edge::Bottom; break;
      default: facing = std::abs(c.y - (src->y + src->h)) <= 2, entry = Edge::Top; break;
    }
    if (!facing) continue;
    const double start = vertical_edge ? c.y : c.x;
    const double length = vertical_edge ? c.h : c.w;
    const double gap = p < start ? start - p : (p > start + length ? p - (start + length) : 0.0);
    // A screen announced with no size is entered at its start.
    const double crel = length > 0 ? std::clamp((p - start) / length, 0.0, 1.0) : 0.0;
    const Neighbour n{c.device, crel, c.screen_id, entry};
    if (gap == 0) return n;
    if (!best || gap < best_gap) best = n, best_gap = gap;
  }
  return best;
}

std::pair<std::int32_t, std::int32_t> entry_point(double rel, Edge edge, const Screen& s) {
  const double w1 = s.w == 0 ? 0.0 : static_cast<double>(s.w) - 1.0;
  const double h1 = s.h == 0 ? 0.0 : static_cast<double>(s.h) - 1.0;
  auto add = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(a + b, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  switch (edge) {
    case Edge::Left: return {add(s.x, 2), add(s.y, round_sat(rel * h1))};
    case Edge::Right: return {add(s.x, std::int64_t{s.w} - 3), add(s.y, round_sat(rel * h1))};
    case Edge::Top: return {add(s.x, round_sat(rel * w1)), add(s.y, 2)};
    default: return {add(s.x, round_sat(rel * w1)), add(s.y, std::int64_t{s.h} - 3)};
  }
}

std::optional<Screen> take_screen(std::vector<Screen> screens, std::uint32_t id) {
  for (auto& s : screens)
    if (s.id == id) return std::move(s);
  return std::nullopt;
}

Edge default_side(std::string_view text) {
  if (text == "left") return Edge::Left;
  if (text == "top") return Edge::Top;
  if (text == "bottom") return Edge::Bottom;
  return Edge::Right;
}

}  // namespace cv::input
