// Fuzz entry for the bitmaps other programs put on the clipboard: a DIB that decodes is a PNG
// that decodes back to the same number of pixels.
#include <cstdlib>

#include "clipboard/images.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto png = cv::clipboard::decode_dib(in);
  if (!png) {
    if (png.error().empty()) std::abort();
    return 0;
  }
  const bool embedded = size >= 20 && data[16] == 5 && data[17] == 0 && data[18] == 0 && data[19] == 0;
  if (embedded) return 0;  // passed on unchanged
  auto dib = cv::clipboard::png_to_dibv5(*png);
  if (!dib) std::abort();
  const std::int64_t w = static_cast<std::int32_t>(data[4] | (data[5] << 8) | (data[6] << 16) | (std::uint32_t(data[7]) << 24));
  std::int64_t h = static_cast<std::int32_t>(data[8] | (data[9] << 8) | (data[10] << 16) | (std::uint32_t(data[11]) << 24));
  if (h < 0) h = -h;
  if (dib->size() != 124 + static_cast<std::uint64_t>(w * h * 4)) std::abort();
  return 0;
}
