// Fuzz entry for the video decoder: every encoded frame a partner sends reaches it. The first
// byte picks the codec (0 H.264, 1 HEVC, 2 AV1); the rest is a stream of frames, each behind a
// 2-byte little-endian length, decoded one after another by one decoder, as a viewer would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "video/codec/decoder.hpp"

namespace {

constexpr std::uint32_t kWidth = 128, kHeight = 96;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto codec = static_cast<cv::platform::VideoCodec>(1 + data[0] % 3);
  auto dec = cv::video::ff::FfmpegDecoder::open_software({kWidth, kHeight, 0, 0, codec, false});
  // The open reads nothing of the input but its codec, all three of which open: a failure here is
  // the machine refusing threads or memory to one of many fuzzers at once (seen as a finding that
  // replays cleanly), not something the partner's bytes did.
  if (!dec) return 0;
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::size_t len = data[at] | std::size_t{data[at + 1]} << 8;
    at += 2;
    const std::size_t take = len < size - at ? len : size - at;
    auto pic = (*dec)->decode(std::span(data + at, take));
    at += take;
    if (!pic || !*pic) continue;
    const auto& f = **pic;
    // A picture is never larger than the stream, and its rows are all there.
    if (f.width == 0 || f.height == 0 || f.width > kWidth || f.height > kHeight || !f.bgra() ||
        f.stride < std::uint64_t{f.width} * 4 || f.bgra()->size() != f.stride * f.height)
      std::abort();
  }
  return 0;
}
