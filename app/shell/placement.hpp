#pragma once
// Where the flyout and the on-screen display go: physical pixels of the monitor concerned.
#include <cstdint>
#include <optional>
#include <span>

#include "app/shell/web_host.hpp"

namespace cv::app {

struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// The monitor holding the point (coordinates truncated and saturated to 32 bits, NaN as 0),
// else the primary one, else none.
std::optional<Monitor> monitor_at_point(std::span<const Monitor> monitors, double x, double y);

// The flyout beside a tray icon at `icon` on monitor `m`.
Rect flyout_rect(const Rect& icon, const Monitor& m);

// The on-screen display at the top of `m`'s work area.
Rect osd_rect(const Monitor& m);

// What the system's frame adds around a window's client area, physical pixels on each side.
struct Frame {
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Frame&) const = default;
};

// The main window's outer rectangle when it is made: its client area (the web view) 1100 x 720
// logical pixels, cut so that the whole window fits `m`'s work area, and centred in the work
// area; `frame` is the system's frame at `m`'s scale.
Rect main_window_rect(const Monitor& m, const Frame& frame = {});
// The main window's smallest client area at scale `s`: 900 x 600 logical pixels (x and y are 0).
Rect main_min_size(double s);
// The smallest outer size the main window can be dragged to on `m`: the smallest client area
// with the frame around it, but never more than `m`'s work area, so that a small screen at a
// high scale (1366 x 768 at 125 %) still holds the whole window.
Rect main_min_window(const Monitor& m, const Frame& frame = {});
// The outer size of a window whose client area is `client`.
Rect with_frame(const Rect& client, const Frame& frame);

}  // namespace cv::app
