#pragma once
// Video records: a 21-byte little-endian header and the encoded picture, on the focus video
// (one record per stream) and camera video (records back to back) streams.
#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/io.hpp"
#include "proto/frame.hpp"

namespace cv::video {

inline constexpr std::size_t VIDEO_HEADER_LEN = 21;
inline constexpr std::size_t MAX_VIDEO_PAYLOAD_LEN = 64 * 1024 * 1024;

inline constexpr std::uint8_t VIDEO_FLAG_KEYFRAME = 0x01;
inline constexpr std::uint8_t VIDEO_FLAG_KEEPALIVE = 0x02;

// The header as held in memory; the payload length travels on the wire only.
struct VideoFrameHeader {
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;          // bit 0 keyframe, bit 1 keep-alive, bits 4..7 the Codec value
  std::uint32_t picture_size = 0;  // width in bits 0..15, height in bits 16..31
  std::uint64_t ts_us = 0;

  bool keyframe() const { return (flags & VIDEO_FLAG_KEYFRAME) != 0; }
  bool keepalive() const { return (flags & VIDEO_FLAG_KEEPALIVE) != 0; }
  std::uint8_t codec() const { return static_cast<std::uint8_t>(flags >> 4); }
  std::uint16_t width() const { return static_cast<std::uint16_t>(picture_size & 0xFFFF); }
  std::uint16_t height() const { return static_cast<std::uint16_t>(picture_size >> 16); }

  static std::uint8_t make_flags(std::uint8_t codec, bool keyframe, bool keepalive) {
    return static_cast<std::uint8_t>((codec & 0x0F) << 4 | (keyframe ? VIDEO_FLAG_KEYFRAME : 0) |
                                     (keepalive ? VIDEO_FLAG_KEEPALIVE : 0));
  }
  static std::uint32_t make_picture_size(std::uint32_t width, std::uint32_t height) {
    return (width & 0xFFFF) | (height & 0xFFFF) << 16;
  }
  friend bool operator==(const VideoFrameHeader&, const VideoFrameHeader&) = default;
};

struct VideoRecord {
  VideoFrameHeader header;
  std::vector<std::byte> payload;
};

std::array<std::byte, VIDEO_HEADER_LEN> encode_video_header(const VideoFrameHeader& h, std::uint32_t payload_len);
// The header and the announced payload length.
std::pair<VideoFrameHeader, std::uint32_t> decode_video_header(std::span<const std::byte, VIDEO_HEADER_LEN> bytes);

IoError video_payload_too_large();      // "video payload too large"
IoError video_payload_out_of_range();   // "video payload length out of range"

// Writes the header, then the payload straight from the caller's buffer. Refuses a payload
// over MAX_VIDEO_PAYLOAD_LEN before writing anything. Does not finish the stream.
template <AsyncWriteStream S>
asio::awaitable<std::expected<void, IoError>> write_video_payload(S& send, const VideoFrameHeader& header,
                                                                  std::span<const std::byte> payload) {
  if (payload.size() > MAX_VIDEO_PAYLOAD_LEN) co_return std::unexpected(video_payload_too_large());
  const auto head = encode_video_header(header, static_cast<std::uint32_t>(payload.size()));
  if (auto w = co_await proto::write_all(send, head); !w) co_return w;
  co_return co_await proto::write_all(send, payload);
}

// Reads one record. The payload buffer grows as bytes arrive, so an announced 64 MiB costs
// only what the partner really sends.
template <AsyncReadStream S>
asio::awaitable<std::expected<VideoRecord, IoError>> read_video_payload(S& recv) {
  std::array<std::byte, VIDEO_HEADER_LEN> head{};
  auto got = co_await proto::read_fully(recv, head);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (*got < head.size()) co_return std::unexpected(proto::early_eof());
  auto [header, len] = decode_video_header(head);
  if (len > MAX_VIDEO_PAYLOAD_LEN) co_return std::unexpected(video_payload_out_of_range());
  auto payload = co_await proto::read_growing(recv, len);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  co_return VideoRecord{header, std::move(*payload)};
}

}  // namespace cv::video
