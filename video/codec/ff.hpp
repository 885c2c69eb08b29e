#pragma once
// FFmpeg's one-time set-up, the forwarding of its log lines, error texts, option dictionaries,
// and the few places where FFmpeg 5.1 and later versions differ.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

struct SwsContext;

#include "base/log.hpp"
#include "platform/error.hpp"

namespace cv::video::ff {

inline constexpr std::string_view kTarget = "ffmpeg";

// Once per process: FFmpeg logs warnings and worse, into our log.
void ffmpeg_init();

// The level a line of FFmpeg's level goes out at; none for info and more verbose.
std::optional<log::Level> forwarded_level(int ffmpeg_level);
// The line as FFmpeg formats it with its context prefix, cut to 1,023 bytes, invalid UTF-8
// replaced, trailing whitespace stripped.
std::string format_line(void* avcl, int level, const char* fmt, va_list args);
// The callback handed to FFmpeg. Lines are rate-limited per level group with a count of those
// held back.
void ffmpeg_log_callback(void* avcl, int level, const char* fmt, va_list args);

// FFmpeg's message and the code in parentheses: "Resource temporarily unavailable (-11)".
std::string error_text(int code);
// "<step>: <error text>" as a PlatformError::Other.
platform::PlatformError step_error(std::string_view step, int code);

void set_dict_option(AVDictionary** dict, const std::string& key, const std::string& value);
std::vector<std::string> dict_keys(const AVDictionary* dict);

// Marks a frame for encoding as a keyframe, or clears the mark.
void set_frame_keyframe(AVFrame* frame, bool key);
bool frame_is_keyframe(const AVFrame* frame);

// A bilinear scaler from one size and format to another that converts a picture in slices on
// `threads` threads at once; null when FFmpeg refuses the set-up.
SwsContext* make_scaler(int sw, int sh, AVPixelFormat from, int dw, int dh, AVPixelFormat to, int threads);

// What swscale may write past the end of a tightly packed BGRA picture it converts into: its
// vector code writes whole groups of pixels, so a row whose width is not a multiple of the group
// runs over, and the last one past the buffer. A buffer handed to it has this much room behind.
inline constexpr std::size_t kBgraSpill = 256;

// The row length of the BGRA pictures the decoder converts into: 4 bytes a pixel, rounded up to
// 64. swscale's fast YUV to BGRA paths convert whole groups of 8 pixels and, where the last
// group does not fit in the row length they are given, leave the rest of the row unwritten:
// with tight rows, a picture 1366 wide kept its last 6 columns from whatever the buffer held.
inline constexpr std::size_t kBgraRowAlign = 64;
constexpr std::size_t bgra_stride(std::uint32_t width) {
  return (std::size_t{width} * 4 + kBgraRowAlign - 1) / kBgraRowAlign * kBgraRowAlign;
}

// Converts `from` into the caller's BGRA picture of `from`'s size at `to` (`size` bytes, rows
// `stride` bytes apart), through `target`, a frame of the caller's kept for it. The caller's
// buffer is the scaler's target itself, so that its rows are split over the scaler's threads (a
// 1080p picture takes a core some milliseconds).
std::expected<void, platform::PlatformError> scale_into_bgra(SwsContext* sws, AVFrame* target, const AVFrame* from,
                                                             std::uint8_t* to, std::size_t size, int stride);

// The decoder's format choice for a hardware decoder: `hw` when FFmpeg offers it in `offered`
// (a list ending in AV_PIX_FMT_NONE), else AV_PIX_FMT_NONE, which fails the decode, so that a
// decoder that has shown nothing yet gives way to the software one. A software format is not
// taken instead: FFmpeg would then decode in software on the hardware decoder's single thread.
AVPixelFormat pick_hw_format(const AVPixelFormat* offered, AVPixelFormat hw);

}  // namespace cv::video::ff
