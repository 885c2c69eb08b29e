#pragma once
// The sending half of an audio route: interleaved float PCM at 48 kHz in, numbered datagrams
// out. Frames are Opus (10 ms) or 16-bit PCM (5 ms), chosen per frame by loss and round trip;
// long silence becomes a marker every 100 ms. Used by one task at a time.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "audio/opus.hpp"
#include "audio/packet.hpp"

namespace cv::audio {

enum class CodecMode : std::uint8_t { Auto = 0, PcmOnly = 1, OpusOnly = 2 };

struct SenderConfig {
  std::uint32_t bitrate_bps = 64000;
  std::uint16_t channels = 2;
  std::uint8_t stream = 1;
  CodecMode codec_mode = CodecMode::Auto;
  bool low_delay = true;
};

CodecMode codec_mode_from_text(std::string_view codec);  // "opus", "pcm", anything else auto

class AudioSender {
public:
  static std::expected<AudioSender, AudioError> create(SenderConfig cfg);

  // Frames what it can of the pending audio; the datagrams in order (maybe none). Never fails.
  std::vector<std::vector<std::uint8_t>> push_pcm(std::span<const float> samples, std::uint64_t capture_time_us);

  // Written and read by the owner between calls.
  float loss_pct = 0;
  std::uint32_t rtt_us = 0;
  float peak_since_read = 0;
  bool opus_active() const { return opus_active_; }
  std::uint16_t next_seq() const { return seq_; }
  int lookahead() const { return enc_.lookahead(); }

  // For tests that start at another sequence number.
  void set_next_seq(std::uint16_t s) { seq_ = s; }

private:
  enum class Last : std::uint8_t { None, Pcm, Opus };
  AudioSender(SenderConfig cfg, OpusEnc enc);
  void emit(PacketKind kind, std::uint64_t ts, std::span<const std::uint8_t> payload,
            std::vector<std::vector<std::uint8_t>>& out);
  void emit_pcm(std::span<const float> frames, std::uint64_t ts, std::vector<std::vector<std::uint8_t>>& out);

  SenderConfig cfg_;
  OpusEnc enc_;
  std::vector<float> pending_;
  std::vector<float> history_;
  std::vector<std::uint8_t> pcm_buf_;
  std::vector<std::uint8_t> opus_buf_;
  std::optional<std::uint64_t> anchor_;
  std::uint64_t frames_sent_ = 0;
  std::uint64_t frames_since_switch_ = 0;
  std::uint64_t silent_frames_ = 0;
  std::uint64_t frames_since_marker_ = 0;
  bool was_silent_ = false;
  std::uint16_t seq_ = 0;
  bool opus_active_ = false;
  Last last_ = Last::None;
};

}  // namespace cv::audio
