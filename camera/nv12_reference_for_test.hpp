#pragma once
// The straightforward per-pixel form of the BGRA to NV12 conversion, with its bounds check on
// every pixel: the reference that the shipped conversion must match byte for byte, in its table
// test and in its benchmark.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace cv::camera::reference {

inline constexpr int asr8(int v) { return v >= 0 ? v >> 8 : -((-v + 255) >> 8); }
inline constexpr std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }
inline constexpr int luma(int r, int g, int b) { return asr8(47 * r + 157 * g + 16 * b + 128) + 16; }
inline constexpr int chroma_u(int r, int g, int b) { return asr8(-26 * r - 86 * g + 112 * b + 128) + 128; }
inline constexpr int chroma_v(int r, int g, int b) { return asr8(112 * r - 102 * g - 10 * b + 128) + 128; }

inline void scale_into_nv12_per_pixel(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh, std::uint64_t stride,
               std::span<std::uint8_t> dst, std::uint32_t dw, std::uint32_t dh) {
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0 || dw % 2 != 0 || dh % 2 != 0) return;
  if (dst.size() < std::uint64_t{dw} * dh * 3 / 2) return;
  std::vector<std::uint32_t> cols(dw);
  for (std::uint32_t i = 0; i < dw; ++i)
    cols[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{i} * sw / dw, sw - 1));
  const std::uint64_t len = src.size();
  auto pixel = [&](std::uint64_t row, std::uint32_t col, int& r, int& g, int& b) {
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

}  // namespace cv::camera::reference
