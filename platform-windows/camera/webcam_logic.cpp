#include "platform-windows/camera/webcam_logic.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace cv::platform::win::camera {

WantedFormat wanted_format(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  return {std::max<std::uint32_t>(width, 2), std::max<std::uint32_t>(height, 2), std::max<std::uint32_t>(fps, 1)};
}

NativeVideoType native_video_type(std::uint32_t index, bool mjpeg, std::uint64_t frame_size,
                                  std::optional<std::uint64_t> frame_rate) {
  NativeVideoType t;
  t.compressed = mjpeg;
  t.index = index;
  const auto size = unpack_pair(frame_size);
  t.width = size.first;
  t.height = size.second;
  if (frame_rate) {
    const auto rate = unpack_pair(*frame_rate);
    t.fps = static_cast<float>(rate.first) / static_cast<float>(std::max<std::uint32_t>(rate.second, 1));
  }
  return t;
}

std::string webcam_description(std::string_view device_name, const std::optional<NativeVideoType>& chosen,
                               const WantedFormat& asked) {
  if (!chosen) return fmt::format("{} (default format)", device_name);
  return fmt::format("{} {}x{} @ {:.0f} fps ({}), asked {}x{} @ {}", device_name, chosen->width, chosen->height,
                     chosen->fps, chosen->compressed ? "MJPEG" : "raw", asked.width, asked.height, asked.fps);
}

std::string windows_call_text(std::string_view description, std::int32_t hresult) {
  const auto end = description.find_last_not_of(" \t\r\n");
  description = end == std::string_view::npos ? std::string_view{} : description.substr(0, end + 1);
  const auto code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hresult));
  return description.empty() ? code : fmt::format("{} ({})", description, code);
}

bool is_valid_utf16(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace cv::platform::win::camera
