#include "platform/error.hpp"

#include <fmt/format.h>

namespace cv::platform {

std::string PlatformError::display() const {
  switch (kind) {
    case Kind::Unsupported: return "not supported on this platform: " + text;
    case Kind::DeviceNotFound: return "device not found: " + text;
    case Kind::Os: return fmt::format("os error 0x{:x}: {}", static_cast<std::uint64_t>(code), text);
    case Kind::Other: return text;
  }
  return text;
}

std::string PlatformError::debug() const {
  switch (kind) {
    case Kind::Unsupported: return fmt::format("Unsupported({:?})", text);
    case Kind::DeviceNotFound: return fmt::format("DeviceNotFound({:?})", text);
    case Kind::Os: return fmt::format("Os {{ code: {}, msg: {:?} }}", code, text);
    case Kind::Other: return fmt::format("Other({:?})", text);
  }
  return text;
}

}  // namespace cv::platform

#include "platform/display_control.hpp"

namespace cv::platform {

std::string mode_debug(const Mode& m) {
  return fmt::format("Mode {{ width: {}, height: {}, hz: {} }}", m.width, m.height, m.hz);
}

}  // namespace cv::platform
