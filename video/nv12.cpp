#include "video/nv12.hpp"

#include <cstring>
#include <limits>

namespace cv::video {

std::uint64_t mapped_nv12_size(std::uint64_t pitch, std::uint32_t height) {
  const std::uint64_t rows = std::uint64_t{height} + height / 2;
  if (pitch != 0 && rows > std::numeric_limits<std::uint64_t>::max() / pitch) return 0;
  return pitch * rows;
}

std::optional<std::string> copy_nv12_planes(const MappedNv12& from, const Yuv420Planes& to) {
  if (from.width == 0 || from.height == 0) return "NV12 picture has no pixels";
  if (from.width % 2 != 0 || from.height % 2 != 0) return "NV12 picture size is odd";
  if (!from.data) return "NV12 picture has no data";
  if (from.pitch < from.width) return "NV12 row pitch shorter than its width";
  if (mapped_nv12_size(from.pitch, from.height) == 0) return "NV12 picture too large";
  const int planes = to.planar ? 3 : 2;
  const std::uint32_t chroma_row = to.planar ? from.width / 2 : from.width;
  for (int p = 0; p < planes; ++p) {
    if (!to.data[p]) return "frame plane missing";
    // Negative strides (bottom-up frames) are not what an encoder's buffer has.
    if (to.stride[p] < static_cast<std::int64_t>(p == 0 ? from.width : chroma_row)) return "frame stride too short";
  }
  const std::uint32_t h = from.height, w = from.width;
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(to.data[0] + y * static_cast<std::uint64_t>(to.stride[0]), from.data + y * from.pitch, w);
  const std::uint8_t* chroma = from.data + from.pitch * h;
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    const std::uint8_t* row = chroma + y * from.pitch;
    if (!to.planar) {
      std::memcpy(to.data[1] + y * static_cast<std::uint64_t>(to.stride[1]), row, w);
      continue;
    }
    std::uint8_t* u = to.data[1] + y * static_cast<std::uint64_t>(to.stride[1]);
    std::uint8_t* v = to.data[2] + y * static_cast<std::uint64_t>(to.stride[2]);
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      u[x] = row[2 * x];
      v[x] = row[2 * x + 1];
    }
  }
  return std::nullopt;
}

}  // namespace cv::video
