#pragma once
// A thin owner of libopus encoders and decoders at 48 kHz.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "audio/packet.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace cv::audio {

AudioError opus_error(int code);  // "<library text> (<code>)"

class OpusEnc {
public:
  // Restricted low delay when `low_delay`, else VOIP; bit rate clamped to 6000..510000,
  // complexity 7, in-band FEC off.
  static std::expected<OpusEnc, AudioError> create(int channels, std::int32_t bitrate_bps, bool low_delay);
  int channels() const { return channels_; }
  int lookahead() const { return lookahead_; }  // frames held back by the encoder
  void reset();
  // Bytes written into `out`, or the library's negative code.
  int encode(std::span<const float> pcm, std::span<std::uint8_t> out);

private:
  struct Del {
    void operator()(OpusEncoder* e) const;
  };
  std::unique_ptr<OpusEncoder, Del> enc_;
  int channels_ = 0;
  int lookahead_ = 0;
};

class OpusDec {
public:
  static std::expected<OpusDec, AudioError> create(int channels);
  int channels() const { return channels_; }
  void reset();
  // Frames decoded into `out` (interleaved), or a negative code; an empty packet conceals.
  int decode(std::span<const std::uint8_t> packet, std::span<float> out, int max_frames);

private:
  struct Del {
    void operator()(OpusDecoder* d) const;
  };
  std::unique_ptr<OpusDecoder, Del> dec_;
  int channels_ = 0;
};

// Frames of an Opus packet at 48 kHz, or <= 0 when it cannot be parsed.
int opus_packet_frames(std::span<const std::uint8_t> packet);

}  // namespace cv::audio
