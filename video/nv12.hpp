#pragma once
// The planes of a mapped NV12 picture (a GPU-converted picture read back through a staging
// texture) copied into an encoder's frame: NV12 as it is, or planar YUV 4:2:0.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace cv::video {

// A mapped NV12 picture: `height` luma rows of `pitch` bytes, then `height` / 2 rows of
// interleaved U and V pairs with the same pitch, starting at pitch x height.
struct MappedNv12 {
  const std::uint8_t* data = nullptr;
  std::uint64_t pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The bytes a mapped NV12 picture spans (its last chroma row counted whole); 0 when that does
// not fit 64 bits.
std::uint64_t mapped_nv12_size(std::uint64_t pitch, std::uint32_t height);

// The target frame's planes with their row strides: NV12 uses planes 0 and 1 (U and V
// interleaved), planar 4:2:0 planes 0, 1 (U) and 2 (V).
struct Yuv420Planes {
  std::uint8_t* data[3] = {nullptr, nullptr, nullptr};
  std::int64_t stride[3] = {0, 0, 0};
  bool planar = false;
};

// Copies `from` into `to` row by row, each row `width` bytes of luma and `width` bytes of chroma
// (split into `width` / 2 U and V samples for planar). None on success, else why nothing was
// copied: an empty or odd size (4:2:0 chroma covers 2 x 2 pixels), a pitch or a target stride
// shorter than its row, a missing plane.
std::optional<std::string> copy_nv12_planes(const MappedNv12& from, const Yuv420Planes& to);

}  // namespace cv::video
