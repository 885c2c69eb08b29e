#include "video/cursor.hpp"

namespace cv::video {

std::optional<platform::CursorShapeImage> convert_pointer_shape(const PointerShapeInfo& info,
                                                                std::span<const std::uint8_t> buf) {
  const std::uint64_t w = info.width, h = info.height, pitch = info.pitch;
  platform::CursorShapeImage out;
  out.hot_x = info.hot_x;
  out.hot_y = info.hot_y;
  out.width = info.width;
  switch (static_cast<PointerShapeType>(info.type)) {
    case PointerShapeType::Color:
    case PointerShapeType::MaskedColor: {
      if (w == 0 || h == 0 || 4 * w > pitch || h * pitch > buf.size()) return std::nullopt;
      const bool masked = info.type == static_cast<std::uint32_t>(PointerShapeType::MaskedColor);
      out.height = info.height;
      out.rgba.resize(static_cast<std::size_t>(w * h * 4));
      for (std::uint64_t row = 0; row < h; ++row) {
        for (std::uint64_t col = 0; col < w; ++col) {
          const std::uint8_t* p = buf.data() + row * pitch + col * 4;
          std::uint8_t* q = out.rgba.data() + (row * w + col) * 4;
          const std::uint8_t b = p[0], g = p[1], r = p[2], a = p[3];
          if (!masked) {
            q[0] = r, q[1] = g, q[2] = b, q[3] = a;
          } else if (a != 0 && r == 0 && g == 0 && b == 0) {
            q[0] = q[1] = q[2] = q[3] = 0;  // a set mask over black leaves the screen as it is
          } else {
            q[0] = r, q[1] = g, q[2] = b, q[3] = 255;
          }
        }
      }
      return out;
    }
    case PointerShapeType::Monochrome: {
      if (w == 0 || h < 2 || 2 * (h / 2) * pitch > buf.size()) return std::nullopt;
      const std::uint64_t rows = h / 2;
      if ((w + 7) / 8 > pitch) return std::nullopt;
      out.height = static_cast<std::uint32_t>(rows);
      out.rgba.resize(static_cast<std::size_t>(w * rows * 4));
      for (std::uint64_t row = 0; row < rows; ++row) {
        for (std::uint64_t col = 0; col < w; ++col) {
          const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (col % 8));
          const bool and_bit = (buf[row * pitch + col / 8] & bit) != 0;
          const bool xor_bit = (buf[(row + rows) * pitch + col / 8] & bit) != 0;
          std::uint8_t* q = out.rgba.data() + (row * w + col) * 4;
          std::uint8_t v = 0, a = 255;
          if (!and_bit) {
            v = xor_bit ? 255 : 0;
          } else if (xor_bit) {
            v = 128;
          } else {
            a = 0;
          }
          q[0] = q[1] = q[2] = v;
          q[3] = a;
        }
      }
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> premultiply_cursor(const platform::CursorShapeImage& s) {
  const std::uint64_t need = std::uint64_t{s.width} * s.height * 4;
  if (s.width == 0 || s.height == 0 || s.rgba.size() < need) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(need));
  for (std::size_t i = 0; i < need; i += 4) {
    const unsigned r = s.rgba[i], g = s.rgba[i + 1], b = s.rgba[i + 2], a = s.rgba[i + 3];
    out[i] = static_cast<std::uint8_t>((b * a + 127) / 255);
    out[i + 1] = static_cast<std::uint8_t>((g * a + 127) / 255);
    out[i + 2] = static_cast<std::uint8_t>((r * a + 127) / 255);
    out[i + 3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

void CursorTracker::new_shape(platform::CursorShapeImage shape) {
  shape_ = std::move(shape);
  ++shape_serial_;
}

void CursorTracker::reopened() {
  // The shape is converted anew after a re-open and gets the next serial; until then the
  // partner keeps its last one.
  shape_.reset();
  pointer_known_ = false;
}

std::optional<platform::CursorUpdate> CursorTracker::update(float x, float y, bool visible) {
  platform::CursorUpdate u;
  u.x = x;
  u.y = y;
  u.visible = visible;
  if (shape_serial_ != sent_serial_ && shape_) {
    u.shape = shape_;
    u.serial = shape_serial_;
    sent_serial_ = shape_serial_;
  } else if (!pointer_known_ || x != x_ || y != y_ || visible != visible_) {
    u.serial = sent_serial_;
  } else {
    return std::nullopt;
  }
  pointer_known_ = true;
  x_ = x;
  y_ = y;
  visible_ = visible;
  return u;
}

}  // namespace cv::video
