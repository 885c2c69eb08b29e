#pragma once
// The stand-in screen's picture: moving BGRA content with the frame number and the capture time
// written in 8 x 8 blocks that survive lossy compression, so a picture that went through an
// encoder and a decoder still tells which frame it is and when it was captured.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cv::video {

inline constexpr std::uint32_t kStampBlock = 8;
inline constexpr std::uint32_t kStampBits = 96;  // 32 bits frame number, 64 bits capture time

struct PatternStamp {
  std::uint32_t frame = 0;
  std::uint64_t capture_us = 0;
  bool operator==(const PatternStamp&) const = default;
};

// Fills `out` (height rows of stride bytes, stride >= 4 x width) with the pattern of one frame.
// The picture needs room for the stamp: (width / 8) x (height / 8) >= 96 blocks.
void draw_pattern(std::span<std::uint8_t> out, std::uint32_t width, std::uint32_t height, std::uint64_t stride,
                  const PatternStamp& stamp);
// Writes only the stamp blocks, over a picture drawn before: a capture stamps the time once
// its picture is complete.
void draw_stamp(std::span<std::uint8_t> out, std::uint32_t width, std::uint32_t height, std::uint64_t stride,
                const PatternStamp& stamp);
std::vector<std::uint8_t> pattern_frame(std::uint32_t width, std::uint32_t height, const PatternStamp& stamp);

// Reads the stamp back; none when the picture is too small to hold one.
std::optional<PatternStamp> read_pattern_stamp(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                               std::uint32_t height, std::uint64_t stride);

// Peak signal-to-noise ratio over the B, G and R bytes of two pictures of the same layout.
double bgra_psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint32_t width,
                 std::uint32_t height, std::uint64_t stride);

}  // namespace cv::video
