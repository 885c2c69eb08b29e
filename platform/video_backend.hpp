#pragma once
// The video facility's capability reports. The first call probes the hardware (slow: it
// creates a device); later calls return the cached report.
#include <cstdint>
#include <string>
#include <vector>

namespace cv::platform {

enum class VideoCodec : std::uint8_t { H264 = 1, Hevc = 2, Av1 = 3 };

struct CodecReport {
  std::vector<VideoCodec> codecs;
  bool yuv444 = false;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t max_fps = 0;
  std::string name;
  bool operator==(const CodecReport&) const = default;
};

class VideoBackend {
public:
  virtual ~VideoBackend() = default;
  virtual CodecReport encoder_capabilities() = 0;
  virtual CodecReport decoder_capabilities() = 0;
};

}  // namespace cv::platform
