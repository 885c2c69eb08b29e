#pragma once
// One audio datagram: a 12-byte little-endian header (stream, flags, seq, sender time of the
// first sample) and the payload, with no length field.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cv::audio {

enum class AudioStream : std::uint8_t { Unspecified = 0, LaptopToPc = 1, MicToLaptop = 2 };

// The two low flag bits are the kind; kind 3 is never sent.
enum class PacketKind : std::uint8_t { Pcm = 0, Opus = 1, Silence = 2 };
inline constexpr std::uint8_t kFlagOpus = 0x01;
inline constexpr std::uint8_t kFlagSilence = 0x02;
inline constexpr std::uint8_t kFlagMono = 0x04;
inline constexpr std::size_t kHeaderBytes = 12;
inline constexpr std::size_t kMaxPayload = 1500;

struct AudioPacket {
  std::vector<std::uint8_t> payload;
  std::uint64_t timestamp_us = 0;
  std::uint16_t seq = 0;
  std::uint8_t stream = 0;
  std::uint8_t flags = 0;

  std::uint8_t kind() const { return flags & 0x03; }
  bool is_silence() const { return kind() == static_cast<std::uint8_t>(PacketKind::Silence); }
  bool is_opus() const { return kind() == static_cast<std::uint8_t>(PacketKind::Opus); }
  bool is_mono() const { return (flags & kFlagMono) != 0; }
  bool operator==(const AudioPacket&) const = default;
};

std::vector<std::uint8_t> encode_audio_packet(const AudioPacket& p);
// None for a datagram shorter than the header; the payload is copied as it is.
std::optional<AudioPacket> parse_audio_packet(std::span<const std::uint8_t> datagram);

// The library's error.
struct AudioError {
  enum class Kind : std::uint8_t { InvalidArgument, Opus };
  Kind kind = Kind::InvalidArgument;
  std::string text;
  std::string display() const;  // "invalid argument: …", "opus: …"
};

}  // namespace cv::audio
