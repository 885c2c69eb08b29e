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

// The main window when it is made: 1100 x 720 logical pixels, cut to `m`'s work area but never
// below its smallest size, centred in the work area.
Rect main_window_rect(const Monitor& m);
// The main window's smallest size at scale `s`: 900 x 600 logical pixels (x and y are 0).
Rect main_min_size(double s);

}  // namespace cv::app
