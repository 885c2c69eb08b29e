#include "audio/packet.hpp"

namespace cv::audio {

std::vector<std::uint8_t> encode_audio_packet(const AudioPacket& p) {
  std::vector<std::uint8_t> out(kHeaderBytes + p.payload.size());
  out[0] = p.stream;
  out[1] = p.flags;
  out[2] = static_cast<std::uint8_t>(p.seq);
  out[3] = static_cast<std::uint8_t>(p.seq >> 8);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(p.timestamp_us >> (8 * i));
  if (!p.payload.empty()) std::copy(p.payload.begin(), p.payload.end(), out.begin() + kHeaderBytes);
  return out;
}

std::optional<AudioPacket> parse_audio_packet(std::span<const std::uint8_t> d) {
  if (d.size() < kHeaderBytes) return std::nullopt;
  AudioPacket p;
  p.stream = d[0];
  p.flags = d[1];
  p.seq = static_cast<std::uint16_t>(d[2] | (d[3] << 8));
  for (int i = 0; i < 8; ++i) p.timestamp_us |= static_cast<std::uint64_t>(d[4 + i]) << (8 * i);
  p.payload.assign(d.begin() + kHeaderBytes, d.end());
  return p;
}

std::string AudioError::display() const {
  return (kind == Kind::InvalidArgument ? "invalid argument: " : "opus: ") + text;
}

}  // namespace cv::audio
