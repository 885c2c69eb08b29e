#pragma once
// What the webcam reader decides apart from the Media Foundation calls around it: the size and
// rate an opening asks for, a native type from its packed attributes, which way up a plainly
// locked picture lies, the description of an opening and the text of a failed call. Kept free
// of Windows headers so that the native build tests it too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/camera_capture.hpp"

namespace cv::platform::win::camera {

// The size and rate asked of the camera: at least 2 x 2 at 1 fps, so a request of nothing still
// compares against something.
struct WantedFormat {
  std::uint32_t width = 2;
  std::uint32_t height = 2;
  std::uint32_t fps = 1;
};
WantedFormat wanted_format(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// Media Foundation packs a size (width, height) and a rate (numerator, denominator) into one
// 64-bit attribute, the first value in the upper half.
struct PackedPair {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};
constexpr PackedPair unpack_pair(std::uint64_t v) {
  return {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v & 0xFFFFFFFFu)};
}

// One native type from its frame size and frame rate attributes; a type without a rate counts
// as 30 fps, and a denominator of 0 as 1.
NativeVideoType native_video_type(std::uint32_t index, bool mjpeg, std::uint64_t frame_size,
                                  std::optional<std::uint64_t> frame_rate);

// A plainly locked buffer lies bottom-up only when the format says so with a negative default
// stride; without one it is taken as top-down.
constexpr bool bottom_up(std::optional<std::int32_t> default_stride) {
  return default_stride.has_value() && *default_stride < 0;
}

// Whether a picture of width x 4 x height bytes fits a Media Foundation buffer (32-bit lengths).
// The size comes from the camera's media type: one too large to fit is refused before its byte
// count is computed, which could wrap around.
constexpr bool picture_fits_a_buffer(std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && height <= 0xFFFFFFFFull / (std::uint64_t{width} * 4);
}

// What the log and the caller learn of an opening: the device, the chosen type and what was
// asked, or the device alone when the camera keeps its default format.
std::string webcam_description(std::string_view device_name, const std::optional<NativeVideoType>& chosen,
                               const WantedFormat& asked);

// The text of a failed Windows call: its description without trailing white space, a blank and
// the HRESULT as "(0x" and eight upper-case digits ")"; the hexadecimal form alone when there is
// no description.
std::string windows_call_text(std::string_view description, std::int32_t hresult);

// Whether UTF-16 units pair every surrogate: a device name that does not is not shown.
bool is_valid_utf16(std::u16string_view units);

}  // namespace cv::platform::win::camera
