#pragma once
// The product's mark as the build-time drawing programs draw it (tray_art, icon_art): a monitor
// with its stand on the left and a smaller laptop at the lower right, on a 32-unit square.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <spng.h>

namespace cv::app::art {

struct Rgb {
  double r, g, b;
};
inline Rgb hex(unsigned v) { return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0}; }

// A box of whole pixels, x0 <= x < x1 and y0 <= y < y1.
struct Box {
  int x0, y0, x1, y1;
  bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Where the design's 32 units fall in a picture: unit `u` pixels, the design's origin at
// (ox, oy) pixels.
struct Grid {
  double ox, oy, u;
  // A design coordinate on the nearest pixel edge.
  int x(double e) const { return static_cast<int>(std::floor(ox + e * u + 0.5)); }
  int y(double e) const { return static_cast<int>(std::floor(oy + e * u + 0.5)); }
  // A design length as whole pixels, never below one.
  int len(double e) const { return std::max(1, static_cast<int>(std::floor(e * u + 0.5))); }
};

// The glyph as boxes of whole pixels, so that every pixel of it is fully ink or fully clear at
// any size (a 16-pixel picture of the design scaled down leaves no pixel fully ink). Each edge
// goes to the pixel edge nearest the design's, each stroke keeps at least one pixel, and the gap
// around the laptop at least one.
inline std::vector<Box> glyph_boxes(const Grid& g, bool monitor_filled) {
  std::vector<Box> ink;
  // The laptop: its screen's outline, and its base below.
  const Box screen{g.x(17), g.y(15), g.x(30), g.y(24)};
  const int by0 = std::max(screen.y1, g.y(24.6));
  const Box base{g.x(15), by0, g.x(32), std::max(by0 + 1, g.y(26.6))};
  const int tl = g.len(1.6);
  ink.push_back({screen.x0, screen.y0, screen.x1, screen.y0 + tl});
  ink.push_back({screen.x0, screen.y1 - tl, screen.x1, screen.y1});
  ink.push_back({screen.x0, screen.y0, screen.x0 + tl, screen.y1});
  ink.push_back({screen.x1 - tl, screen.y0, screen.x1, screen.y1});
  ink.push_back(base);
  // Nothing of the monitor within the gap's width left of and above the laptop.
  const int gap = g.len(1.6);
  const int cx = std::min(screen.x0, base.x0) - gap, cy = screen.y0 - gap;
  auto outside_gap = [&](Box b) {
    if (b.x0 < cx) ink.push_back({b.x0, b.y0, std::min(b.x1, cx), b.y1});
    if (b.x1 > cx && b.y0 < cy) ink.push_back({std::max(b.x0, cx), b.y0, b.x1, std::min(b.y1, cy)});
  };
  // The monitor: its outline (or the whole box), its neck and its foot.
  const Box monitor{g.x(1), g.y(5), g.x(23), g.y(20)};
  const int t = g.len(2);
  if (monitor_filled) {
    outside_gap(monitor);
  } else {
    outside_gap({monitor.x0, monitor.y0, monitor.x1, monitor.y0 + t});
    outside_gap({monitor.x0, monitor.y1 - t, monitor.x1, monitor.y1});
    outside_gap({monitor.x0, monitor.y0, monitor.x0 + t, monitor.y1});
    outside_gap({monitor.x1 - t, monitor.y0, monitor.x1, monitor.y1});
  }
  // The stand: its foot runs from below the monitor's left part to the gap (the laptop hides
  // the rest), and its neck stands in the middle of what shows of the foot.
  const int foot_y = std::max(monitor.y1 + 1, g.y(24));
  const Box foot{g.x(6.5), foot_y, std::min(g.x(17.5), cx), foot_y + g.len(2)};
  const int neck_w = g.len(2);
  const int neck_x = (foot.x0 + foot.x1 - neck_w) / 2;
  outside_gap({neck_x, monitor.y1, neck_x + neck_w, foot_y});
  outside_gap(foot);
  return ink;
}

inline bool in_any(const std::vector<Box>& boxes, int x, int y) {
  for (const auto& b : boxes) {
    if (b.contains(x, y)) return true;
  }
  return false;
}

// The round dot at the upper right corner (radius 4.6 units about (26.5, 5.5)), and the clear
// ring around it (radius 6).
inline double dot_radius(const Grid& g) { return 4.6 * g.u; }
inline double ring_radius(const Grid& g) { return 6.0 * g.u; }
inline double dot_cx(const Grid& g) { return g.ox + 26.5 * g.u; }
inline double dot_cy(const Grid& g) { return g.oy + 5.5 * g.u; }

// A square RGBA picture as a PNG file (empty where libspng fails).
inline std::vector<std::uint8_t> png(const std::vector<std::uint8_t>& rgba, int size) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(size);
  ihdr.height = static_cast<std::uint32_t>(size);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  std::vector<std::uint8_t> out;
  if (spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    std::size_t len = 0;
    int err = 0;
    auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
    if (buf) {
      out.assign(buf, buf + len);
      std::free(buf);
    }
  }
  spng_ctx_free(ctx);
  return out;
}

}  // namespace cv::app::art
