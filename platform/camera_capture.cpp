#include "platform/camera_capture.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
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

namespace {
// The picture's byte count, none when it would not fit a buffer (a size from a driver could wrap).
std::optional<std::size_t> picture_bytes(std::uint32_t width, std::uint32_t height) {
  std::size_t bytes = 0;
  if (width == 0 || height == 0 ||
      __builtin_mul_overflow(static_cast<std::size_t>(width) * 4, static_cast<std::size_t>(height), &bytes) ||
      bytes > static_cast<std::size_t>(PTRDIFF_MAX))
    return std::nullopt;
  return bytes;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> copy_webcam_rows_2d(const std::uint8_t* scan0, std::int64_t pitch,
                                                             std::uint32_t width, std::uint32_t height) {
  const std::uint64_t row = std::uint64_t{width} * 4;
  const std::uint64_t magnitude = pitch < 0 ? static_cast<std::uint64_t>(-(pitch + 1)) + 1 : static_cast<std::uint64_t>(pitch);
  const auto bytes = picture_bytes(width, height);
  if (!scan0 || !bytes || magnitude < row) return std::nullopt;
  std::vector<std::uint8_t> out(*bytes);
  for (std::uint32_t r = 0; r < height; ++r)
    std::memcpy(out.data() + r * row, scan0 + static_cast<std::ptrdiff_t>(r) * pitch, static_cast<std::size_t>(row));
  return out;
}

std::optional<std::vector<std::uint8_t>> copy_webcam_rows(const std::uint8_t* data, std::size_t length,
                                                          std::uint32_t width, std::uint32_t height, bool bottom_up) {
  const std::uint64_t row = std::uint64_t{width} * 4;
  const auto bytes = picture_bytes(width, height);
  if (!data || !bytes || length < *bytes) return std::nullopt;
  std::vector<std::uint8_t> out(*bytes);
  if (!bottom_up) {
    std::memcpy(out.data(), data, out.size());
    return out;
  }
  for (std::uint32_t r = 0; r < height; ++r)
    std::memcpy(out.data() + r * row, data + (height - 1 - r) * row, static_cast<std::size_t>(row));
  return out;
}

}  // namespace cv::platform
