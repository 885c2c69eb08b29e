#pragma once
// The product's mark as the build-time drawing programs draw it (tray_art, icon_art): a monitor
// with its stand on the left and a smaller laptop at the lower right, on a 32-unit square.
#include <cmath>

namespace cv::app::art {

struct Rgb {
  double r, g, b;
};
inline Rgb hex(unsigned v) { return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0}; }

inline bool in_box(double x, double y, double x0, double y0, double x1, double y1) {
  return x >= x0 && x < x1 && y >= y0 && y < y1;
}

// The glyph, with a clear gap around the laptop.
inline bool glyph(double x, double y, bool monitor_filled) {
  const bool laptop_screen = in_box(x, y, 17, 15, 30, 24) && !in_box(x, y, 18.6, 16.6, 28.4, 22.8);
  const bool laptop_base = in_box(x, y, 15, 24.6, 32, 26.6);
  if (laptop_screen || laptop_base) return true;
  if (in_box(x, y, 15.2, 13.4, 32, 28.2)) return false;  // the gap around the laptop
  const bool monitor = in_box(x, y, 1, 5, 23, 20) && (monitor_filled || !in_box(x, y, 3, 7, 21, 18));
  const bool neck = in_box(x, y, 11, 20, 13, 24);
  const bool foot = in_box(x, y, 6.5, 24, 17.5, 26);
  return monitor || neck || foot;
}

// The round dot at the upper right corner, and the clear ring around it.
inline bool dot(double x, double y) { return std::hypot(x - 26.5, y - 5.5) <= 4.6; }
inline bool dot_ring(double x, double y) { return std::hypot(x - 26.5, y - 5.5) <= 6.0; }

}  // namespace cv::app::art
