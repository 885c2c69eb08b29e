#include "video/bgra.hpp"

namespace cv::video {

std::optional<std::string> check_bgra_layout(std::uint32_t width, std::uint32_t height, std::uint64_t stride,
                                             std::uint64_t size) {
  if (width == 0 || height == 0) return "BGRA frame has no pixels";
  // A row shorter than the picture would make every reader run past the buffer's end.
  if (stride < std::uint64_t{4} * width) return "BGRA frame stride shorter than its width";
  // height < 2^32 and stride is checked against the size first, so the product cannot wrap.
  if (stride > size || size / stride < height) return "BGRA frame buffer too small";
  return std::nullopt;
}

}  // namespace cv::video
