#pragma once
// The product's mark as the build-time drawing programs draw it (tray_art, icon_art): a monitor
// with its stand on the left and a smaller laptop at the lower right, on a 32-unit square.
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
