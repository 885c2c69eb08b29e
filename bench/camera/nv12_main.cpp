// BGRA to NV12 at 1280 x 720: the per-pixel form with its bounds check on every pixel (kept
// here as the reference) against the shipped conversion, in the same run, with their ratio.
// Both are checked to give the same bytes before timing. Usage: cv_camera_nv12_bench [pictures]
#include "camera/nv12.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

namespace {

constexpr int asr8(int v) { return v >= 0 ? v >> 8 : -((-v + 255) >> 8); }
constexpr std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }
constexpr int luma(int r, int g, int b) { return asr8(47 * r + 157 * g + 16 * b + 128) + 16; }
constexpr int chroma_u(int r, int g, int b) { return asr8(-26 * r - 86 * g + 112 * b + 128) + 128; }
constexpr int chroma_v(int r, int g, int b) { return asr8(112 * r - 102 * g - 10 * b + 128) + 128; }

void reference(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh, std::uint64_t stride,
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

using Fn = void (*)(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint64_t, std::span<std::uint8_t>,
                    std::uint32_t, std::uint32_t);

// Median milliseconds per picture over `n` pictures.
double per_picture(Fn fn, const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh,
                   std::vector<std::uint8_t>& dst, std::uint32_t dw, std::uint32_t dh, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn(src, sw, sh, std::uint64_t{sw} * 4, dst, dw, dh);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::nth_element(ms.begin(), ms.begin() + n / 2, ms.end());
  return ms[n / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  struct Size {
    std::uint32_t sw, sh, dw, dh;
  };
  int status = 0;
  for (const Size s : {Size{1280, 720, 1280, 720}, Size{1920, 1080, 1280, 720}, Size{640, 360, 1280, 720}}) {
    std::vector<std::uint8_t> src(std::size_t{s.sw} * s.sh * 4);
    std::mt19937 gen(42);
    for (auto& b : src) b = static_cast<std::uint8_t>(gen());
    std::vector<std::uint8_t> a(std::size_t{s.dw} * s.dh * 3 / 2), b(a.size());
    reference(src, s.sw, s.sh, std::uint64_t{s.sw} * 4, a, s.dw, s.dh);
    cv::camera::scale_into_nv12(src, s.sw, s.sh, std::uint64_t{s.sw} * 4, b, s.dw, s.dh);
    if (a != b) {
      std::printf("%ux%u -> %ux%u: the two conversions differ\n", s.sw, s.sh, s.dw, s.dh);
      status = 1;
      continue;
    }
    per_picture(reference, src, s.sw, s.sh, a, s.dw, s.dh, 5);  // warm caches
    const double old_ms = per_picture(reference, src, s.sw, s.sh, a, s.dw, s.dh, n);
    const double new_ms = per_picture(cv::camera::scale_into_nv12, src, s.sw, s.sh, b, s.dw, s.dh, n);
    std::printf("scale_into_nv12 %4ux%-4u -> %ux%u: per-pixel %.3f ms, shipped %.3f ms, %.2fx faster (median of %d)\n",
                s.sw, s.sh, s.dw, s.dh, old_ms, new_ms, old_ms / new_ms, n);
  }
  return status;
}
