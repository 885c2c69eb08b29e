#include "video/stream.hpp"

namespace cv::video {
namespace {

template <class T>
void put_le(std::byte* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

template <class T>
T get_le(const std::byte* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(std::to_integer<std::uint8_t>(p[i])) << (8 * i);
  return v;
}

}  // namespace

std::array<std::byte, VIDEO_HEADER_LEN> encode_video_header(const VideoFrameHeader& h, std::uint32_t payload_len) {
  std::array<std::byte, VIDEO_HEADER_LEN> out{};
  put_le(out.data() + 0, h.seq);
  out[4] = static_cast<std::byte>(h.flags);
  put_le(out.data() + 5, h.picture_size);
  put_le(out.data() + 9, h.ts_us);
  put_le(out.data() + 17, payload_len);
  return out;
}

std::pair<VideoFrameHeader, std::uint32_t> decode_video_header(std::span<const std::byte, VIDEO_HEADER_LEN> b) {
  VideoFrameHeader h;
  h.seq = get_le<std::uint32_t>(b.data() + 0);
  h.flags = std::to_integer<std::uint8_t>(b[4]);
  h.picture_size = get_le<std::uint32_t>(b.data() + 5);
  h.ts_us = get_le<std::uint64_t>(b.data() + 9);
  return {h, get_le<std::uint32_t>(b.data() + 17)};
}

// IoError has no "invalid input" kind; Other carries the refusal's text.
IoError video_payload_too_large() { return IoError::of(IoError::Kind::Other, "video payload too large"); }
IoError video_payload_out_of_range() {
  return IoError::of(IoError::Kind::InvalidData, "video payload length out of range");
}

}  // namespace cv::video
