#include "audio/sender.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"

namespace cv::audio {

namespace {
constexpr std::string_view kTarget = "audio::sender";
constexpr float kSilencePeak = 1e-4f;
constexpr std::uint64_t kSilenceFrames = 9600;  // 200 ms
constexpr std::size_t kHistoryFrames = 480;

std::uint64_t frames_to_us(std::uint64_t frames) { return frames * 1000000 / 48000; }

float peak_of(std::span<const float> s) {
  float p = 0;
  for (float x : s) {
    if (!std::isnan(x)) p = std::max(p, std::fabs(x));
  }
  return p;
}

std::int16_t to_i16(float x) {
  if (std::isnan(x)) return 0;
  const double v = std::round(static_cast<double>(x) * 32768.0);  // halves away from zero
  return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}
}  // namespace

CodecMode codec_mode_from_text(std::string_view codec) {
  if (codec == "opus") return CodecMode::OpusOnly;
  if (codec == "pcm") return CodecMode::PcmOnly;
  return CodecMode::Auto;
}

std::expected<AudioSender, AudioError> AudioSender::create(SenderConfig cfg) {
  auto enc = OpusEnc::create(cfg.channels, static_cast<std::int32_t>(std::min<std::uint32_t>(cfg.bitrate_bps, 1u << 30)), cfg.low_delay);
  if (!enc) return std::unexpected(enc.error());
  return AudioSender(cfg, std::move(*enc));
}

AudioSender::AudioSender(SenderConfig cfg, OpusEnc enc) : cfg_(cfg), enc_(std::move(enc)) {
  pending_.reserve(1920 * cfg_.channels);
  history_.reserve(960 * cfg_.channels);
  pcm_buf_.reserve(2048);
  opus_buf_.resize(1500);
  opus_active_ = cfg_.codec_mode == CodecMode::OpusOnly;
}

void AudioSender::emit(PacketKind kind, std::uint64_t ts, std::span<const std::uint8_t> payload,
                       std::vector<std::vector<std::uint8_t>>& out) {
  std::vector<std::uint8_t> d(kHeaderBytes + payload.size());
  d[0] = cfg_.stream;
  d[1] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) | (cfg_.channels == 1 ? kFlagMono : 0));
  d[2] = static_cast<std::uint8_t>(seq_);
  d[3] = static_cast<std::uint8_t>(seq_ >> 8);
  for (int i = 0; i < 8; ++i) d[4 + i] = static_cast<std::uint8_t>(ts >> (8 * i));
  std::copy(payload.begin(), payload.end(), d.begin() + kHeaderBytes);
  ++seq_;
  out.push_back(std::move(d));
}

void AudioSender::emit_pcm(std::span<const float> frames, std::uint64_t ts, std::vector<std::vector<std::uint8_t>>& out) {
  pcm_buf_.resize(frames.size() * 2);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(to_i16(frames[i]));
    pcm_buf_[2 * i] = static_cast<std::uint8_t>(v);
    pcm_buf_[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  emit(PacketKind::Pcm, ts, pcm_buf_, out);
}

std::vector<std::vector<std::uint8_t>> AudioSender::push_pcm(std::span<const float> samples, std::uint64_t capture_time_us) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t ch = cfg_.channels;
  if (samples.size() < ch) return out;
  samples = samples.first(samples.size() / ch * ch);

  const std::uint64_t offset = frames_to_us(pending_.size() / ch + frames_sent_);
  if (!anchor_) {
    anchor_ = capture_time_us;
  } else if (capture_time_us > *anchor_ + offset + 20000) {
    anchor_ = capture_time_us - offset;
  }
  peak_since_read = std::max(peak_since_read, peak_of(samples));
  pending_.insert(pending_.end(), samples.begin(), samples.end());

  std::size_t consumed = 0;
  for (;;) {
    // Codec for this frame.
    bool want_opus = opus_active_;
    switch (cfg_.codec_mode) {
      case CodecMode::OpusOnly: want_opus = true; break;
      case CodecMode::PcmOnly: want_opus = false; break;
      case CodecMode::Auto:
        if (opus_active_) {
          if (loss_pct < 0.05f && rtt_us <= 2999 && frames_since_switch_ >= 240000) want_opus = false;
        } else if (loss_pct >= 0.1f || rtt_us >= 5000) {
          want_opus = true;
        }
        break;
    }
    if (want_opus != opus_active_) {
      opus_active_ = want_opus;
      frames_since_switch_ = 0;
    }
    const std::size_t len = opus_active_ ? 480 : 240;
    if (pending_.size() - consumed < len * ch) break;

    const std::span<const float> frame(pending_.data() + consumed, len * ch);
    const std::uint64_t ts = anchor_.value_or(0) + frames_to_us(frames_sent_);
    if (peak_of(frame) <= kSilencePeak) {
      silent_frames_ = silent_frames_ > std::numeric_limits<std::uint64_t>::max() - len ? std::numeric_limits<std::uint64_t>::max()
                                                                                        : silent_frames_ + len;
    } else {
      silent_frames_ = 0;
    }
    if (silent_frames_ >= kSilenceFrames) {
      frames_since_marker_ += len;
      if (frames_since_marker_ > 4799 || !was_silent_) {
        frames_since_marker_ = 0;
        emit(PacketKind::Silence, ts, {}, out);
      }
    } else {
      frames_since_marker_ = 0;
      if (opus_active_) {
        if (last_ != Last::Opus) enc_.reset();
        const int n = enc_.encode(frame, opus_buf_);
        if (n >= 0) {
          emit(PacketKind::Opus, ts, std::span<const std::uint8_t>(opus_buf_.data(), static_cast<std::size_t>(n)), out);
          last_ = Last::Opus;
        } else {
          CV_LOG_WARN(kTarget, fmt::format("opus encode failed: {}", opus_error(n).display()));
        }
      } else {
        if (last_ == Last::Opus) {
          const std::size_t w = std::min<std::size_t>(history_.size() / ch, static_cast<std::size_t>(enc_.lookahead()));
          if (w > 0) {
            const std::uint64_t back = frames_to_us(w);
            emit_pcm(std::span<const float>(history_).last(w * ch), ts > back ? ts - back : 0, out);
          }
        }
        emit_pcm(frame, ts, out);
        last_ = Last::Pcm;
      }
    }
    was_silent_ = silent_frames_ >= kSilenceFrames;
    history_.insert(history_.end(), frame.begin(), frame.end());
    if (history_.size() > kHistoryFrames * ch) history_.erase(history_.begin(), history_.end() - kHistoryFrames * ch);
    consumed += len * ch;
    frames_sent_ += len;
    frames_since_switch_ += len;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return out;
}

}  // namespace cv::audio
