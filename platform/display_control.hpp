#pragma once
// The virtual display device, as far as the engine core reaches it.
#include <expected>

#include "platform/error.hpp"

namespace cv::platform {

class DisplayControl {
public:
  virtual ~DisplayControl() = default;
  // True when the virtual display device is installed and usable. May block on device queries.
  virtual bool virtual_display_status() = 0;
  // Switches the virtual monitor off. Blocks for display reconfiguration.
  virtual std::expected<void, PlatformError> disable_virtual_display() = 0;
};

}  // namespace cv::platform
