#pragma once
// Pointer shapes: the capture side's conversion of the system's shape formats to RGBA and its
// serial bookkeeping, and the viewer side's check and premultiplication.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/video_backend.hpp"

namespace cv::video {

// The system's pointer shape kinds (values as desktop duplication reports them).
enum class PointerShapeType : std::uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };

struct PointerShapeInfo {
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // for monochrome: both masks, so twice the picture's height
  std::uint32_t pitch = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};

// RGBA rows without padding; none for an unknown type or a shape the buffer cannot hold.
std::optional<platform::CursorShapeImage> convert_pointer_shape(const PointerShapeInfo& info,
                                                                std::span<const std::uint8_t> buffer);

// Straight RGBA to premultiplied BGRA, as the viewer's sprite wants it. Refuses an empty shape
// or one shorter than width x height x 4 ("bad cursor shape"); longer buffers use the start.
std::optional<std::vector<std::uint8_t>> premultiply_cursor(const platform::CursorShapeImage& shape);

// What the capture sends about the pointer after each look at it. Serials count over the whole
// life of one capture object, across re-opens, so the partner never mistakes a new shape for
// one it already has.
class CursorTracker {
public:
  // A new shape was converted: it becomes the current one under a fresh serial.
  void new_shape(platform::CursorShapeImage shape);
  // The capture was re-opened: the next look sends the pointer in full again, under a serial
  // the partner has not seen.
  void reopened();
  // The event to send for this position and visibility, or none when nothing changed.
  std::optional<platform::CursorUpdate> update(float x, float y, bool visible);
  std::uint32_t serial() const { return shape_serial_; }

private:
  std::optional<platform::CursorShapeImage> shape_;
  std::uint32_t shape_serial_ = 0;
  std::uint32_t sent_serial_ = 0;
  bool pointer_known_ = false;
  float x_ = 0, y_ = 0;
  bool visible_ = false;
};

}  // namespace cv::video
