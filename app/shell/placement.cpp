#include "app/shell/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cv::app {

namespace {

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (v >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::uint32_t to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// std::round rounds halves away from zero.
std::uint32_t scaled(double logical, double s) { return to_u32(std::round(logical * s)); }

}  // namespace

std::optional<Monitor> monitor_at_point(std::span<const Monitor> monitors, double x, double y) {
  const std::int64_t px = to_i32(x), py = to_i32(y);
  for (const auto& m : monitors) {
    if (px >= m.x && px < std::int64_t{m.x} + m.width && py >= m.y && py < std::int64_t{m.y} + m.height) return m;
  }
  for (const auto& m : monitors) {
    if (m.primary) return m;
  }
  return std::nullopt;
}

Rect flyout_rect(const Rect& icon, const Monitor& m) {
  const double s = m.scale;
  const double W = scaled(344, s), H = scaled(504, s), g = 8 * s;
  const double wx = m.work_x, wy = m.work_y, ww = m.work_width, wh = m.work_height;
  const double min_x = wx + g;
  const double max_x = std::max(min_x, wx + ww - W - g);
  const double x = std::clamp(icon.x + icon.w / 2.0 - W / 2.0, min_x, max_x);
  double y;
  if (icon.y < wy && wy + wh / 2.0 > icon.y + icon.h / 2.0) {
    y = wy + g;  // taskbar at the top
  } else {
    y = std::max(wy + g, wy + wh - H - g);
  }
  return Rect{to_i32(x), to_i32(y), to_u32(W), to_u32(H)};
}

Rect osd_rect(const Monitor& m) {
  const double s = m.scale;
  const std::uint32_t w = scaled(360, s), h = scaled(96, s);
  const std::int64_t left = m.work_width < w ? m.work_x : m.work_x + (std::int64_t{m.work_width} - w) / 2;
  const double top = m.work_y + std::round(24 * s);
  return Rect{to_i32(static_cast<double>(left)), to_i32(top), w, h};
}

Rect main_min_size(double s) { return Rect{0, 0, scaled(900, s), scaled(600, s)}; }

Rect with_frame(const Rect& client, const Frame& f) {
  return Rect{client.x, client.y, to_u32(static_cast<double>(client.w) + f.left + f.right), to_u32(static_cast<double>(client.h) + f.top + f.bottom)};
}

Rect main_min_window(const Monitor& m, const Frame& frame) {
  const Rect least = with_frame(main_min_size(m.scale), frame);
  return Rect{0, 0, std::min(least.w, m.work_width), std::min(least.h, m.work_height)};
}

Rect main_window_rect(const Monitor& m, const Frame& frame) {
  const std::uint32_t fw = frame.left + frame.right, fh = frame.top + frame.bottom;
  const Rect start = with_frame(Rect{0, 0, scaled(1100, m.scale), scaled(720, m.scale)}, frame);
  // The start size is never below the smallest (which itself fits the work area), and the frame
  // always keeps its room: a window only as large as its frame would have no client area.
  const Rect least = main_min_window(m, frame);
  const std::uint32_t w = std::max({std::min(start.w, m.work_width), least.w, fw + 1});
  const std::uint32_t h = std::max({std::min(start.h, m.work_height), least.h, fh + 1});
  const std::int64_t left = m.work_width < w ? m.work_x : m.work_x + (std::int64_t{m.work_width} - w) / 2;
  const std::int64_t top = m.work_height < h ? m.work_y : m.work_y + (std::int64_t{m.work_height} - h) / 2;
  return Rect{to_i32(static_cast<double>(left)), to_i32(static_cast<double>(top)), w, h};
}

}  // namespace cv::app
