#pragma once
// The layout check of a BGRA picture in system memory, before anything reads its rows.
#include <cstdint>
#include <optional>
#include <string>

namespace cv::video {

// None when `size` bytes hold `height` rows of `stride` bytes with 4 x `width` picture bytes
// each; otherwise the refusal's text ("BGRA frame buffer too small" for a short buffer).
std::optional<std::string> check_bgra_layout(std::uint32_t width, std::uint32_t height, std::uint64_t stride,
                                             std::uint64_t size);

}  // namespace cv::video
