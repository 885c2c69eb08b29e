#include "camera/nv12.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace cv::camera {

namespace {
// Arithmetic shift: rounds towards minus infinity for negative sums.
constexpr int asr8(int v) { return v >= 0 ? v >> 8 : -((-v + 255) >> 8); }
constexpr std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }
constexpr int luma(int r, int g, int b) { return asr8(47 * r + 157 * g + 16 * b + 128) + 16; }
constexpr int chroma_u(int r, int g, int b) { return asr8(-26 * r - 86 * g + 112 * b + 128) + 128; }
constexpr int chroma_v(int r, int g, int b) { return asr8(112 * r - 102 * g - 10 * b + 128) + 128; }

constexpr std::uint64_t need(std::uint64_t w, std::uint64_t h) { return w * h * 3 / 2; }
}  // namespace

Yuv rgb_to_yuv(int r, int g, int b) {
  return {clamp8(luma(r, g, b)), clamp8(chroma_u(r, g, b)), clamp8(chroma_v(r, g, b))};
}

void scale_into_nv12(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh, std::uint64_t stride,
                     std::span<std::uint8_t> dst, std::uint32_t dw, std::uint32_t dh) {
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0 || dw % 2 != 0 || dh % 2 != 0) return;
  if (dst.size() < need(dw, dh)) return;
  std::vector<std::uint32_t> cols(dw);
  for (std::uint32_t i = 0; i < dw; ++i)
    cols[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{i} * sw / dw, sw - 1));
  const std::uint64_t len = src.size();
  auto pixel = [&](std::uint64_t row, std::uint32_t col, int& r, int& g, int& b) {
    // at = row x stride + col x 4, only when it cannot overflow; the pixel is black otherwise.
    const std::uint64_t col_bytes = std::uint64_t{col} * 4;
    if (len < 3 || (stride != 0 && row > (len - 3) / stride)) {
      r = g = b = 0;
      return;
    }
    const std::uint64_t at = row * stride + col_bytes;
    if (at < col_bytes || at > len - 3) {
      r = g = b = 0;
      return;
    }
    b = src[at];
    g = src[at + 1];
    r = src[at + 2];
  };
  std::uint8_t* y_plane = dst.data();
  std::uint8_t* uv_plane = dst.data() + std::uint64_t{dw} * dh;
  for (std::uint32_t j = 0; j < dh; j += 2) {
    const std::uint64_t r0 = std::min<std::uint64_t>(std::uint64_t{j} * sh / dh, sh - 1);
    const std::uint64_t r1 = std::min<std::uint64_t>(std::uint64_t{j + 1} * sh / dh, sh - 1);
    std::uint8_t* y0 = y_plane + std::uint64_t{j} * dw;
    std::uint8_t* y1 = y0 + dw;
    std::uint8_t* uv = uv_plane + std::uint64_t{j / 2} * dw;
    for (std::uint32_t i = 0; i < dw; i += 2) {
      int r[4], g[4], b[4];
      pixel(r0, cols[i], r[0], g[0], b[0]);
      pixel(r0, cols[i + 1], r[1], g[1], b[1]);
      pixel(r1, cols[i], r[2], g[2], b[2]);
      pixel(r1, cols[i + 1], r[3], g[3], b[3]);
      y0[i] = clamp8(luma(r[0], g[0], b[0]));
      y0[i + 1] = clamp8(luma(r[1], g[1], b[1]));
      y1[i] = clamp8(luma(r[2], g[2], b[2]));
      y1[i + 1] = clamp8(luma(r[3], g[3], b[3]));
      const int rm = (r[0] + r[1] + r[2] + r[3] + 2) >> 2;
      const int gm = (g[0] + g[1] + g[2] + g[3] + 2) >> 2;
      const int bm = (b[0] + b[1] + b[2] + b[3] + 2) >> 2;
      uv[i] = clamp8(chroma_u(rm, gm, bm));
      uv[i + 1] = clamp8(chroma_v(rm, gm, bm));
    }
  }
}

void scale_nv12(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh,
                std::span<std::uint8_t> dst, std::uint32_t dw, std::uint32_t dh) {
  // Odd or single-pixel sources would make the chroma arithmetic (sw / 2 - 1) underflow.
  if (sw < 2 || sh < 2 || sw % 2 != 0 || sh % 2 != 0) return;
  if (src.size() < need(sw, sh) || dst.size() < need(dw, dh)) return;
  if (sw == dw && sh == dh) {
    std::memcpy(dst.data(), src.data(), static_cast<std::size_t>(need(dw, dh)));
    return;
  }
  if (dw == 0 || dh == 0) return;
  std::vector<std::uint32_t> cols(dw);
  for (std::uint32_t i = 0; i < dw; ++i)
    cols[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{i} * sw / dw, sw - 1));
  for (std::uint32_t j = 0; j < dh; ++j) {
    const std::uint64_t sr = std::min<std::uint64_t>(std::uint64_t{j} * sh / dh, sh - 1);
    const std::uint8_t* s = src.data() + sr * sw;
    std::uint8_t* d = dst.data() + std::uint64_t{j} * dw;
    for (std::uint32_t i = 0; i < dw; ++i) d[i] = s[cols[i]];
  }
  if (dw <= 1) return;
  const std::uint8_t* suv = src.data() + std::uint64_t{sw} * sh;
  std::uint8_t* duv = dst.data() + std::uint64_t{dw} * dh;
  const std::uint64_t shalf = sh / 2, swp = sw / 2, dhalf = dh / 2, dwp = dw / 2;
  for (std::uint64_t r = 0; r < dhalf; ++r) {
    const std::uint64_t sr = std::min<std::uint64_t>(r * shalf / dhalf, shalf - 1);
    const std::uint8_t* s = suv + sr * sw;
    std::uint8_t* d = duv + r * dw;
    for (std::uint64_t p = 0; p < dwp; ++p) {
      const std::uint64_t sp = std::min<std::uint64_t>(p * swp / dwp, swp - 1);
      d[2 * p] = s[2 * sp];
      d[2 * p + 1] = s[2 * sp + 1];
    }
  }
}

void fill_nv12_rect(std::span<std::uint8_t> pic, std::uint32_t w, std::uint32_t h, Rect rc, std::uint32_t colour) {
  if (pic.size() < need(w, h)) return;
  auto edge = [](std::uint64_t v, std::uint32_t limit) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v & ~std::uint64_t{1}, limit));
  };
  const std::uint32_t x0 = edge(rc.x, w), x1 = edge(std::uint64_t{rc.x} + rc.width, w);
  const std::uint32_t y0 = edge(rc.y, h), y1 = edge(std::uint64_t{rc.y} + rc.height, h);
  const Yuv c = rgb_to_yuv(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
  for (std::uint32_t row = y0; row < y1; ++row)
    for (std::uint32_t col = x0; col < x1; ++col) pic[std::uint64_t{row} * w + col] = c.y;
  std::uint8_t* uv = pic.data() + std::uint64_t{w} * h;
  for (std::uint32_t r = y0 / 2; r < y1 / 2; ++r)
    for (std::uint32_t p = x0 / 2; p < x1 / 2; ++p) {
      uv[std::uint64_t{r} * w + 2 * p] = c.u;
      uv[std::uint64_t{r} * w + 2 * p + 1] = c.v;
    }
}

void draw_placeholder(std::span<std::uint8_t> pic, std::uint32_t w, std::uint32_t h, bool waiting) {
  if (pic.size() >= need(w, h)) {
    const std::uint64_t luma_n = std::uint64_t{w} * h;
    std::memset(pic.data(), 53, static_cast<std::size_t>(luma_n));
    const std::uint64_t end = luma_n + std::uint64_t{h / 2} * w;
    for (std::uint64_t i = luma_n; i < end; i += 2) {
      pic[i] = 0x91;
      if (i + 1 < end) pic[i + 1] = 0x78;
    }
  }
  const std::int64_t f = h / 12 >= 3 ? h / 12 : 2;
  const std::int64_t cx = w / 2, cy = h / 2;
  // Rectangles left of or above the picture are clipped at its edge.
  auto rect = [&](std::int64_t x, std::int64_t y, std::int64_t rw, std::int64_t rh, std::uint32_t colour) {
    if (x < 0) { rw += x; x = 0; }
    if (y < 0) { rh += y; y = 0; }
    if (rw <= 0 || rh <= 0) return;
    fill_nv12_rect(pic, w, h,
                   {static_cast<std::uint32_t>(std::min<std::int64_t>(x, UINT32_MAX)),
                    static_cast<std::uint32_t>(std::min<std::int64_t>(y, UINT32_MAX)),
                    static_cast<std::uint32_t>(std::min<std::int64_t>(rw, UINT32_MAX)),
                    static_cast<std::uint32_t>(std::min<std::int64_t>(rh, UINT32_MAX))},
                   colour);
  };
  const std::uint32_t light = rgb(201, 210, 227), dark = rgb(29, 43, 79);
  rect(cx - 3 * f, cy - 2 * f, 5 * f, 4 * f, light);
  rect(cx - 2 * f, cy - f, 3 * f, 2 * f, dark);
  rect(cx + 2 * f, cy - f, 2 * f, 2 * f, light);
  rect(cx - f / 2, cy + 3 * f, f, f, waiting ? rgb(241, 133, 87) : rgb(107, 117, 138));
}

}  // namespace cv::camera
