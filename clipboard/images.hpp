#pragma once
// Clipboard images: a packed DIB from the clipboard becomes PNG, partner PNG becomes CF_DIBV5.
// Every length, offset and product is checked before memory is read or allocated.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace cv::clipboard {

// Straight-alpha RGBA, rows top to bottom.
struct RgbaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

inline constexpr std::uint64_t kMaxImagePixels = 0x10000000;

std::expected<std::vector<std::uint8_t>, std::string> decode_dib(std::span<const std::uint8_t> dib);
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaPicture& picture);
std::expected<std::vector<std::uint8_t>, std::string> png_to_dibv5(std::span<const std::uint8_t> png);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
std::vector<Rgb> palette_to_rgb(std::span<const std::uint8_t> table);

platform::PlatformError image_conversion_error(const std::string& text);

}  // namespace cv::clipboard
