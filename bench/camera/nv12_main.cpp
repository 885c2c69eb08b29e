// BGRA to NV12 at 1280 x 720: the per-pixel form with its bounds check on every pixel (kept
// here as the reference) against the shipped conversion, in the same run, with their ratio.
// Both are checked to give the same bytes before timing. Usage: cv_camera_nv12_bench [pictures]
#include "camera/nv12.hpp"
#include "camera/nv12_reference_for_test.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

namespace {

using cv::camera::reference::scale_into_nv12_per_pixel;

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
    scale_into_nv12_per_pixel(src, s.sw, s.sh, std::uint64_t{s.sw} * 4, a, s.dw, s.dh);
    cv::camera::scale_into_nv12(src, s.sw, s.sh, std::uint64_t{s.sw} * 4, b, s.dw, s.dh);
    if (a != b) {
      std::printf("%ux%u -> %ux%u: the two conversions differ\n", s.sw, s.sh, s.dw, s.dh);
      status = 1;
      continue;
    }
    per_picture(scale_into_nv12_per_pixel, src, s.sw, s.sh, a, s.dw, s.dh, 5);  // warm caches
    const double old_ms = per_picture(scale_into_nv12_per_pixel, src, s.sw, s.sh, a, s.dw, s.dh, n);
    const double new_ms = per_picture(cv::camera::scale_into_nv12, src, s.sw, s.sh, b, s.dw, s.dh, n);
    std::printf("scale_into_nv12 %4ux%-4u -> %ux%u: per-pixel %.3f ms, shipped %.3f ms, %.2fx faster (median of %d)\n",
                s.sw, s.sh, s.dw, s.dh, old_ms, new_ms, old_ms / new_ms, n);
  }
  return status;
}
