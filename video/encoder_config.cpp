#include "video/encoder_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace cv::video {
namespace {

bool starts_with(const std::string& s, std::string_view p) { return s.starts_with(p); }
bool ends_with(const std::string& s, std::string_view p) { return s.ends_with(p); }

}  // namespace

EncoderOptions nvenc_default_options() { return {}; }

std::vector<std::string> encoder_candidates(platform::VideoCodec codec, std::uint32_t vendor,
                                            const EncoderOptions& options) {
  if (options.encoder_override) return {*options.encoder_override};
  const std::string base(platform::codec_ffmpeg_name(codec));
  std::vector<std::string> out;
  switch (vendor) {
    case kVendorNvidia: out = {base + "_nvenc"}; break;
    case kVendorIntel: out = {base + "_qsv"}; break;
    case kVendorAmd:
    case kVendorAmd2: out = {base + "_amf"}; break;
    default: out = {base + "_nvenc", base + "_qsv", base + "_amf"}; break;
  }
  // Media Foundation reaches every vendor's encoder through its driver; it comes last.
  out.push_back(base + "_mf");
  return out;
}

bool is_last_resort_encoder(const std::string& name) { return ends_with(name, "_mf"); }

std::int32_t rc_buffer_bits(std::uint32_t kbps, float vbv_frames, std::uint32_t fps) {
  const double v = static_cast<double>(vbv_frames) * (static_cast<double>(kbps) * 1000.0) / static_cast<double>(fps);
  if (v != v) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

EncoderPlan plan_encoder(const std::string& name, std::uint32_t kbps, std::uint32_t fps, bool has_device,
                         const EncoderOptions& o, std::uint32_t cores) {
  EncoderPlan p;
  p.software = starts_with(name, "lib");
  p.threads = o.threads ? o.threads : p.software ? std::clamp<std::uint32_t>(cores, 1, kSoftwareEncoderThreads) : 1;
  if (!p.software) {
    p.bit_rate = static_cast<std::int64_t>(kbps) * 1000;
    p.rc_buffer_size = rc_buffer_bits(kbps, o.vbv_frames, fps);
  }
  const bool nvenc = ends_with(name, "_nvenc");
  if (!nvenc) p.gop_size = 1'000'000;
  p.path = nvenc && has_device && !o.force_system_memory ? platform::EncoderFramePath::ZeroCopy
                                                         : platform::EncoderFramePath::SystemMemory;
  // These software encoders take no NV12 input.
  for (const char* planar : {"librav1e", "libsvtav1", "libaom-av1", "libx265", "libopenh264"})
    if (name == planar) p.sw_format = SoftwareFormat::Yuv420p;

  auto& opt = p.options;
  if (nvenc) {
    opt = {{"preset", o.preset},   {"tune", o.tune},          {"rc", "cbr"},
           {"zerolatency", "1"},   {"delay", "0"},            {"forced-idr", "1"},
           {"rc-lookahead", "0"},  {"spatial-aq", "0"},       {"temporal-aq", "0"},
           {"multipass", "disabled"}, {"no-scenecut", "1"},   {"g", "-1"}};
    if (o.intra_refresh && !starts_with(name, "av1")) opt.emplace_back("intra-refresh", "1");
    if (starts_with(name, "hevc")) opt.emplace_back("profile", "main");
    if (starts_with(name, "h264")) opt.emplace_back("profile", "high");
  } else if (ends_with(name, "_qsv")) {
    opt = {{"preset", "veryfast"}, {"async_depth", "1"}, {"look_ahead", "0"}, {"forced_idr", "1"},
           {"scenario", "displayremoting"}};
  } else if (ends_with(name, "_amf")) {
    opt = {{"usage", "ultralowlatency"}, {"quality", "speed"}, {"rc", "cbr"}, {"preanalysis", "0"},
           {"forced_idr", "1"}};
  } else if (ends_with(name, "_mf")) {
    opt = {{"rate_control", "cbr"}, {"scenario", "display_remoting"}, {"hw_encoding", "1"}};
  } else if (name == "libopenh264") {
    opt = {{"allow_skip_frames", "0"}};
  } else if (name == "libsvtav1") {
    opt = {{"preset", "12"}, {"crf", "36"}, {"svtav1-params", "pred-struct=1"}, {"g", "100000"}};
  } else if (name == "libx264") {
    // Left to its defaults x264 holds 40-odd pictures for look-ahead and frame threads.
    opt = {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"forced-idr", "1"}};
  } else if (name == "libx265") {
    opt = {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"forced-idr", "1"}, {"x265-params", "frame-threads=1"}};
  } else if (name == "libaom-av1") {
    opt = {{"usage", "realtime"}, {"cpu-used", "8"}, {"lag-in-frames", "0"}};
  } else if (name == "librav1e") {
    opt = {{"speed", "10"}, {"rav1e-params", "low_latency=true"}};
  }
  return p;
}

std::optional<platform::PlatformError> check_encoder_params(const platform::StreamParams& p) {
  if (p.width == 0 || p.height == 0 || (p.width & 1) || (p.height & 1) || p.fps == 0)
    return platform::PlatformError::other(fmt::format("invalid encoder size {}x{}@{}", p.width, p.height, p.fps));
  if (p.yuv444)
    return platform::PlatformError::unsupported(
        "4:4:4 encode (D3D11 frame path has no 4:4:4 format; needs a CUDA frame path)");
  return std::nullopt;
}

}  // namespace cv::video
