#pragma once
// The decision of a stream's codec, chroma, size, frame rate and bitrate from what the encoding
// side can encode, what the viewing side can decode and what was asked for.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/video_backend.hpp"

namespace cv::video {

using platform::CodecReport;
using platform::VideoCodec;

struct StreamRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::optional<VideoCodec> codec;  // none: automatic
  bool yuv444 = false;
  std::optional<std::uint32_t> bitrate_kbps;  // none: from size, rate and codec
};

struct NegotiatedStream {
  std::vector<std::string> warnings;  // every point where the request was not met, in order
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool yuv444 = false;
  VideoCodec codec = VideoCodec::H264;
};

enum class NegotiationError { InvalidRequest, NoEncoder, NoDecoder, NoCommonCodec };
std::string display(NegotiationError e);

std::expected<NegotiatedStream, NegotiationError> negotiate_stream(const CodecReport& encoder,
                                                                   const CodecReport& decoder,
                                                                   const StreamRequest& request);

}  // namespace cv::video
