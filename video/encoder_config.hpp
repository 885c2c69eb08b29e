#pragma once
// The encoder's choices that need no codec library: which FFmpeg encoders to try for a GPU
// vendor, and how each is configured (rate control, GOP, pixel format, private options).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/video_backend.hpp"

namespace cv::video {

struct EncoderOptions {
  std::string preset = "p2";
  std::string tune = "ull";
  std::optional<std::string> encoder_override;  // the one encoder to try instead of the vendor's
  float vbv_frames = 1.0f;                      // rate-control buffer in frames
  bool intra_refresh = false;
  bool force_system_memory = false;
  // Encoder threads (slice threads only, which add no delay). 0: one for a hardware encoder,
  // which does its work on the GPU; for a software encoder one per core up to
  // `kSoftwareEncoderThreads`, since one core takes longer than a 60 fps frame interval for
  // a 1080p picture.
  std::uint32_t threads = 0;
};

EncoderOptions nvenc_default_options();

inline constexpr std::uint32_t kSoftwareEncoderThreads = 8;

inline constexpr std::uint32_t kVendorNvidia = 0x10DE;
inline constexpr std::uint32_t kVendorIntel = 0x8086;
inline constexpr std::uint32_t kVendorAmd = 0x1002;
inline constexpr std::uint32_t kVendorAmd2 = 0x1022;

// The FFmpeg encoder names to try in order; vendor 0 is unknown (no device). The vendor's own
// candidates come first, then Media Foundation's as the last resort.
std::vector<std::string> encoder_candidates(platform::VideoCodec codec, std::uint32_t vendor,
                                            const EncoderOptions& options);

// Media Foundation's encoder, tried after the vendor's own: when every candidate fails, the
// error reported is the last of the vendor's candidates', not this one's.
bool is_last_resort_encoder(const std::string& name);

enum class SoftwareFormat { Nv12, Yuv420p };

// How one candidate is opened.
struct EncoderPlan {
  std::int64_t bit_rate = 0;      // also the maximum rate; 0 lets the encoder run by quality
  std::int32_t rc_buffer_size = 0;
  std::optional<std::int32_t> gop_size;  // none: the encoder's own (NVENC takes it as an option)
  platform::EncoderFramePath path = platform::EncoderFramePath::SystemMemory;
  SoftwareFormat sw_format = SoftwareFormat::Nv12;
  bool software = false;  // a "lib*" encoder
  std::uint32_t threads = 1;
  std::vector<std::pair<std::string, std::string>> options;
};

// vbv_frames x bit rate / fps in bits, clamped to the 32-bit signed range (NaN gives 0).
std::int32_t rc_buffer_bits(std::uint32_t kbps, float vbv_frames, std::uint32_t fps);

// `cores` is the machine's count of hardware threads (0 when unknown).
EncoderPlan plan_encoder(const std::string& name, std::uint32_t kbps, std::uint32_t fps, bool has_device,
                         const EncoderOptions& options, std::uint32_t cores = 1);

// "invalid encoder size <w>x<h>@<fps>" or the 4:4:4 refusal, before any codec call.
std::optional<platform::PlatformError> check_encoder_params(const platform::StreamParams& params);

}  // namespace cv::video
