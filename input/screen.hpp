#pragma once
// A monitor as input sharing works with it, and the 16-byte device ids that own them.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/v1/session.pb.h"
#include "platform/screen_source.hpp"

namespace cv::input {

using DeviceId = std::array<std::uint8_t, 16>;

// Lowercase 8-4-4-4-12 text of the id (36 characters).
std::string device_id_text(const DeviceId& id);
// The id of a text in that form (either case); none for anything else.
std::optional<DeviceId> parse_device_id(std::string_view text);

// One monitor: pixels of its owner's virtual desktop. Every screen is at least 1 x 1.
struct Screen {
  std::uint32_t id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 1;
  std::uint32_t h = 1;
  std::uint32_t dpi = 96;
  std::uint32_t refresh_mhz = 60000;
  bool primary = false;
  std::string name;
  bool operator==(const Screen&) const = default;

  bool contains(std::int64_t px, std::int64_t py) const {
    return px >= x && px < std::int64_t{x} + w && py >= y && py < std::int64_t{y} + h;
  }
};

Screen from_wire(const corvane::v1::Screen& s);
corvane::v1::Screen to_wire(const Screen& s);
Screen from_platform(const platform::ScreenInfo& s);
std::vector<Screen> from_wire(const google::protobuf::RepeatedPtrField<corvane::v1::Screen>& list);
std::vector<Screen> from_platform(const std::vector<platform::ScreenInfo>& list);

// Round half away from zero, saturated to the 32-bit range; not-a-number gives 0.
inline std::int32_t round_sat(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace cv::input
