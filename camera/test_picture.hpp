#pragma once
// Pictures whose every byte follows from their sequence number: a copy mixed from two pictures
// shows at once. Shared by the two-process test and its writer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace cv::camera {

inline std::pair<std::uint32_t, std::uint32_t> test_picture_size(std::uint64_t seq) {
  static constexpr std::pair<std::uint32_t, std::uint32_t> sizes[] = {{320, 180}, {640, 360}, {2, 2}, {160, 90}};
  return sizes[seq % 4];
}

inline std::uint8_t test_picture_byte(std::uint64_t seq, std::size_t i) {
  return static_cast<std::uint8_t>((seq * 131 + i * 7 + (i >> 9)) & 0xFF);
}

inline void fill_test_picture(std::span<std::byte> out, std::uint64_t seq) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::byte{test_picture_byte(seq, i)};
}

// The first byte that does not belong to picture `seq`, or size when none.
inline std::size_t first_foreign_byte(std::span<const std::uint8_t> in, std::uint64_t seq) {
  for (std::size_t i = 0; i < in.size(); ++i)
    if (in[i] != test_picture_byte(seq, i)) return i;
  return in.size();
}

}  // namespace cv::camera
