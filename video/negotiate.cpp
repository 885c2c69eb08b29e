#include "video/negotiate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace cv::video {
namespace {

bool lists(const std::vector<VideoCodec>& codecs, VideoCodec c) {
  return std::ranges::find(codecs, c) != codecs.end();
}

// The smaller of the two limits that are set (0 sets none).
std::optional<std::uint32_t> limit_of(std::uint32_t a, std::uint32_t b) {
  if (a == 0 && b == 0) return std::nullopt;
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

std::uint32_t clamp_to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

double bitrate_factor(VideoCodec c) {
  switch (c) {
    case VideoCodec::H264: return 1.5;
    case VideoCodec::Hevc: return 1.0;
    case VideoCodec::Av1: return 0.7;
  }
  return 1.0;
}

std::string limit_text(const std::optional<std::uint32_t>& l) { return l ? std::to_string(*l) : "-"; }

}  // namespace

std::string display(NegotiationError e) {
  switch (e) {
    case NegotiationError::InvalidRequest: return "requested stream has zero size or zero fps";
    case NegotiationError::NoEncoder: return "the capturing device has no usable hardware video encoder";
    case NegotiationError::NoDecoder: return "the viewing device cannot decode any video codec";
    case NegotiationError::NoCommonCodec: return "no codec is supported by both encoder and decoder";
  }
  return {};
}

std::expected<NegotiatedStream, NegotiationError> negotiate_stream(const CodecReport& enc, const CodecReport& dec,
                                                                   const StreamRequest& req) {
  if (req.width == 0 || req.height == 0 || req.fps == 0) return std::unexpected(NegotiationError::InvalidRequest);
  if (enc.codecs.empty()) return std::unexpected(NegotiationError::NoEncoder);
  if (dec.codecs.empty()) return std::unexpected(NegotiationError::NoDecoder);

  std::vector<VideoCodec> order;
  if (req.codec) order.push_back(*req.codec);
  for (auto c : {VideoCodec::Hevc, VideoCodec::Av1, VideoCodec::H264})
    if (!lists(order, c)) order.push_back(c);
  // Values outside 1..3 in a partner's list match none of these.
  std::optional<VideoCodec> chosen;
  for (auto c : order) {
    if (lists(enc.codecs, c) && lists(dec.codecs, c)) {
      chosen = c;
      break;
    }
  }
  if (!chosen) return std::unexpected(NegotiationError::NoCommonCodec);

  NegotiatedStream out;
  out.codec = *chosen;
  if (req.codec && *req.codec != *chosen)
    out.warnings.push_back(fmt::format("preferred codec {} not available on both ends, using {}",
                                       platform::codec_printed_name(*req.codec),
                                       platform::codec_printed_name(*chosen)));

  if (req.yuv444) {
    const char* reason = nullptr;
    std::string codec_reason;
    if (*chosen != VideoCodec::Hevc) {
      codec_reason = fmt::format("4:4:4 is only used with HEVC (negotiated {})", platform::codec_printed_name(*chosen));
      reason = codec_reason.c_str();
    } else if (!enc.yuv444) {
      reason = "the encoder cannot produce 4:4:4";
    } else if (!dec.yuv444) {
      reason = "the decoder cannot decode 4:4:4";
    }
    if (reason)
      out.warnings.push_back(fmt::format("4:4:4 requested but not granted: {}; using 4:2:0", reason));
    else
      out.yuv444 = true;
  }

  auto wlim = limit_of(enc.max_width, dec.max_width);
  auto hlim = limit_of(enc.max_height, dec.max_height);
  if (*chosen == VideoCodec::H264) {
    wlim = std::min<std::uint32_t>(wlim.value_or(4096), 4096);
    hlim = std::min<std::uint32_t>(hlim.value_or(4096), 4096);
  }
  double s = 1.0;
  if (wlim && req.width > *wlim) s = std::min(static_cast<double>(*wlim) / req.width, 1.0);
  if (hlim && req.height > *hlim) s = std::min(s, static_cast<double>(*hlim) / req.height);
  std::uint32_t w = req.width, h = req.height;
  if (s < 1.0) {
    w = clamp_to_u32(req.width * s) & ~1u;
    h = clamp_to_u32(req.height * s) & ~1u;
    out.warnings.push_back(fmt::format("size reduced from {}x{} to {}x{} (limits {}x{})", req.width, req.height, w, h,
                                       limit_text(wlim), limit_text(hlim)));
  } else if ((w | h) & 1u) {
    w &= ~1u;
    h &= ~1u;
    out.warnings.push_back(fmt::format("size rounded to even {}x{}", w, h));
  }
  if (w == 0 || h == 0) return std::unexpected(NegotiationError::InvalidRequest);
  out.width = w;
  out.height = h;

  out.fps = req.fps;
  if (auto flim = limit_of(enc.max_fps, dec.max_fps); flim && *flim < req.fps) {
    out.warnings.push_back(fmt::format("fps reduced from {} to {} (encoder/decoder limit)", req.fps, *flim));
    out.fps = *flim;
  }

  std::uint32_t kbps = 0;
  if (req.bitrate_kbps) {
    kbps = *req.bitrate_kbps;
  } else {
    const double auto_kbps = static_cast<double>(out.fps) * (static_cast<double>(w) * h) / 884'736'000.0 * 120'000.0 *
                             bitrate_factor(*chosen);
    kbps = std::clamp<std::uint32_t>(clamp_to_u32(auto_kbps), 8'000, 300'000);
  }
  out.bitrate_kbps = std::clamp<std::uint32_t>(kbps, 1'000, 300'000);
  return out;
}

}  // namespace cv::video
