#include "audio/opus.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <opus.h>

namespace cv::audio {

AudioError opus_error(int code) { return {AudioError::Kind::Opus, fmt::format("{} ({})", opus_strerror(code), code)}; }

void OpusEnc::Del::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
void OpusDec::Del::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

std::expected<OpusEnc, AudioError> OpusEnc::create(int channels, std::int32_t bitrate_bps, bool low_delay) {
  if (channels != 1 && channels != 2) return std::unexpected(AudioError{AudioError::Kind::InvalidArgument, "channels must be 1 or 2"});
  int err = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(48000, channels, low_delay ? OPUS_APPLICATION_RESTRICTED_LOWDELAY : OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK) {
    if (raw) opus_encoder_destroy(raw);
    return std::unexpected(opus_error(err));
  }
  if (!raw) return std::unexpected(opus_error(OPUS_ALLOC_FAIL));
  OpusEnc e;
  e.enc_.reset(raw);
  e.channels_ = channels;
  int la = 0;
  for (int rc : {opus_encoder_ctl(raw, OPUS_SET_BITRATE(std::clamp<std::int32_t>(bitrate_bps, 6000, 510000))),
                 opus_encoder_ctl(raw, OPUS_SET_COMPLEXITY(7)), opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(0)),
                 opus_encoder_ctl(raw, OPUS_GET_LOOKAHEAD(&la))}) {
    if (rc != OPUS_OK) return std::unexpected(opus_error(rc));
  }
  e.lookahead_ = std::max(la, 0);
  return e;
}

void OpusEnc::reset() { opus_encoder_ctl(enc_.get(), OPUS_RESET_STATE); }

int OpusEnc::encode(std::span<const float> pcm, std::span<std::uint8_t> out) {
  if (pcm.size() % static_cast<std::size_t>(channels_) != 0) return OPUS_BAD_ARG;
  return opus_encode_float(enc_.get(), pcm.data(), static_cast<int>(pcm.size() / channels_), out.data(),
                           static_cast<opus_int32>(std::min<std::size_t>(out.size(), 1500)));
}

std::expected<OpusDec, AudioError> OpusDec::create(int channels) {
  int err = OPUS_OK;
  OpusDecoder* raw = opus_decoder_create(48000, channels, &err);
  if (err != OPUS_OK || !raw) {
    if (raw) opus_decoder_destroy(raw);
    return std::unexpected(opus_error(err != OPUS_OK ? err : OPUS_ALLOC_FAIL));
  }
  OpusDec d;
  d.dec_.reset(raw);
  d.channels_ = channels;
  return d;
}

void OpusDec::reset() { opus_decoder_ctl(dec_.get(), OPUS_RESET_STATE); }

int OpusDec::decode(std::span<const std::uint8_t> packet, std::span<float> out, int max_frames) {
  max_frames = std::min<int>(max_frames, static_cast<int>(out.size() / channels_));
  return opus_decode_float(dec_.get(), packet.empty() ? nullptr : packet.data(), static_cast<opus_int32>(packet.size()),
                           out.data(), max_frames, 0);
}

int opus_packet_frames(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return -1;
  return opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), 48000);
}

}  // namespace cv::audio
