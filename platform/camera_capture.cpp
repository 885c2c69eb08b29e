#include "platform/camera_capture.hpp"

#include <cmath>
#include <limits>
#include <tuple>

namespace cv::platform {

namespace {
std::uint32_t aspect_mismatch(const NativeVideoType& t, std::uint32_t w, std::uint32_t h) {
  const float have = static_cast<float>(t.width) / static_cast<float>(std::max<std::uint32_t>(t.height, 1));
  const float want = static_cast<float>(w) / static_cast<float>(std::max<std::uint32_t>(h, 1));
  const float v = std::fabs(have - want) * 100.0f;
  if (!(v > 0)) return 0;
  if (v >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}
}  // namespace

std::optional<NativeVideoType> choose_native_type(const std::vector<NativeVideoType>& types, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t fps) {
  if (types.empty()) return std::nullopt;
  if (types.size() == 1) return types.front();
  const std::uint32_t W = std::max<std::uint32_t>(width, 2), H = std::max<std::uint32_t>(height, 2);
  const std::uint32_t F = std::max<std::uint32_t>(fps, 1);
  auto key = [&](const NativeVideoType& t) {
    const std::uint64_t area = std::uint64_t{t.width} * t.height, want = std::uint64_t{W} * H;
    return std::tuple(aspect_mismatch(t, W, H) >= 3, t.width < W || t.height < H,
                      static_cast<float>(F) > t.fps + 0.5f, t.compressed, area > want ? area - want : want - area);
  };
  const NativeVideoType* best = &types.front();
  auto best_key = key(*best);
  for (const auto& t : types) {
    auto k = key(t);
    if (k < best_key) {
      best = &t;
      best_key = k;
    }
  }
  return *best;
}

}  // namespace cv::platform
