#pragma once
// The NV12 pictures of the camera: BGRA to NV12 (the agent's writes), NV12 scaling (the
// virtual camera's sizes), rectangles and the placeholder picture. BT.709 limited range with
// integer coefficients throughout. No function fails: arguments that do not fit write nothing.
#include <cstdint>
#include <span>

namespace cv::camera {

struct Yuv {
  std::uint8_t y = 0, u = 0, v = 0;
  bool operator==(const Yuv&) const = default;
};
Yuv rgb_to_yuv(int r, int g, int b);

// BGRA (4 bytes a pixel, `stride` bytes a row) of sw x sh, nearest-neighbour scaled into an NV12
// picture of dw x dh (both even). A source pixel not wholly inside `src` counts as black.
void scale_into_nv12(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh, std::uint64_t stride,
                     std::span<std::uint8_t> dst, std::uint32_t dw, std::uint32_t dh);

// NV12 of sw x sh (even sizes of at least 2) nearest-neighbour scaled into NV12 of dw x dh.
void scale_nv12(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh,
                std::span<std::uint8_t> dst, std::uint32_t dw, std::uint32_t dh);

struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
// Colour: red in bits 0-7, green 8-15, blue 16-23. Edges are rounded down to even and limited
// to the picture.
void fill_nv12_rect(std::span<std::uint8_t> pic, std::uint32_t w, std::uint32_t h, Rect r, std::uint32_t colour);

// A light camera symbol on a dark blue field, with an orange status dot while waiting and a
// grey one otherwise.
void draw_placeholder(std::span<std::uint8_t> pic, std::uint32_t w, std::uint32_t h, bool waiting);

constexpr std::uint32_t rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r | (g << 8) | (b << 16); }

}  // namespace cv::camera
