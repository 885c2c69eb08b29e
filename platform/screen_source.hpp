#pragma once
// This machine's screens and the notification of display changes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/sink.hpp"

namespace cv::platform {

struct ScreenInfo {
  std::uint32_t id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0f;  // 1.0 is 96 dpi
  std::string name;    // the monitor's friendly name
  bool primary = false;
  std::uint32_t refresh_mhz = 60000;
  bool operator==(const ScreenInfo&) const = default;
};

// A point or an area in physical pixels of the virtual desktop.
struct CursorPos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const CursorPos&) const = default;
};
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct ScreenChange {};

class ScreenSource {
public:
  virtual ~ScreenSource() = default;
  virtual std::vector<ScreenInfo> screens() const = 0;
  // Starts the display-change watch: one ScreenChange per change until the sink refuses.
  virtual std::expected<void, PlatformError> watch(Sink<ScreenChange> sink) = 0;
  // The cursor position; (0, 0) when it cannot be read.
  virtual CursorPos cursor_pos() const { return {}; }
  // The usable area (without task bars) of the monitor showing this screen; none when the
  // monitor is gone.
  virtual std::optional<ScreenRect> monitor_rect(const ScreenInfo& screen) const {
    (void)screen;
    return std::nullopt;
  }
};

}  // namespace cv::platform
