#pragma once
// The laptop's displays as the agent changes them: the outside driver's virtual monitor on and
// off, the saved topology, the focus layout, the driver's mode list and the monitor's scale.
// Every operation but the status blocks (display switches take seconds); callers run them on
// threads of their own, never on the engine loop.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace cv::platform {

// One display mode.
struct Mode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hz = 0;
  bool operator==(const Mode&) const = default;
};

// "Mode { width: 1920, height: 1080, hz: 60 }".
std::string mode_debug(const Mode& m);

class DisplayControl {
public:
  virtual ~DisplayControl() = default;
  // True when the virtual display device is installed and usable. Takes no lock; never fails.
  virtual bool virtual_display_status() = 0;
  // Brings the virtual monitor up at `mode` and returns its screen id.
  virtual std::expected<std::uint32_t, PlatformError> enable_virtual_display(Mode /*mode*/,
                                                                           std::optional<std::string> /*render_hint*/) {
    return std::unexpected(PlatformError::unsupported("virtual display"));
  }
  // Switches the virtual monitor off.
  virtual std::expected<void, PlatformError> disable_virtual_display() = 0;
  // The current topology as an opaque text, handed back unchanged to restore_topology.
  virtual std::expected<std::string, PlatformError> save_topology() {
    return std::unexpected(PlatformError::unsupported("display topology"));
  }
  // Puts a saved topology back; an empty text asks for the system's own best-effort restore.
  virtual std::expected<void, PlatformError> restore_topology(const std::string& /*saved*/) {
    return std::unexpected(PlatformError::unsupported("display topology"));
  }
  // Makes `screen` the primary display (and, with `disable_internal`, the only one).
  virtual std::expected<void, PlatformError> apply_focus_configuration(std::uint32_t /*screen*/,
                                                                      bool /*disable_internal*/) {
    return std::unexpected(PlatformError::unsupported("display configuration"));
  }
  // Writes the driver's mode list.
  virtual std::expected<void, PlatformError> set_virtual_modes(const std::vector<Mode>& /*modes*/) {
    return std::unexpected(PlatformError::unsupported("virtual display modes"));
  }
  // Sets the scale of `screen` to the step nearest `percent`; returns the scale now in effect.
  virtual std::expected<std::uint32_t, PlatformError> set_virtual_scale(std::uint32_t /*screen*/,
                                                                       std::uint32_t /*percent*/) {
    return std::unexpected(PlatformError::unsupported("display scale"));
  }
};

}  // namespace cv::platform
