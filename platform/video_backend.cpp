#include "platform/video_backend.hpp"

namespace cv::platform {

std::string_view codec_printed_name(VideoCodec c) {
  switch (c) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::Hevc: return "Hevc";
    case VideoCodec::Av1: return "Av1";
  }
  return "H264";
}

std::string_view codec_ffmpeg_name(VideoCodec c) {
  switch (c) {
    case VideoCodec::H264: return "h264";
    case VideoCodec::Hevc: return "hevc";
    case VideoCodec::Av1: return "av1";
  }
  return "h264";
}

std::optional<VideoCodec> codec_from_wire(std::uint32_t wire) {
  if (wire < 1 || wire > 3) return std::nullopt;
  return static_cast<VideoCodec>(wire);
}

std::string_view frame_path_name(EncoderFramePath p) {
  return p == EncoderFramePath::ZeroCopy ? "ZeroCopy" : "SystemMemory";
}

}  // namespace cv::platform
