#pragma once
// The agent's only access to the display configuration: queries with their retry, the
// conversions between the raw records and a SavedTopology, the set, the target list, and the
// restore ladder that puts a saved topology back onto the monitors present now.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "display/calls.hpp"
#include "display/topology.hpp"
#include "platform/error.hpp"

namespace cv::display {

struct CcdConfig {
  std::vector<ccd::PathInfo> paths;
  std::vector<ccd::ModeInfo> modes;
};

std::expected<CcdConfig, platform::PlatformError> query_display_config(DisplayCalls& c, std::uint32_t flags);
std::expected<SavedTopology, platform::PlatformError> capture_topology(DisplayCalls& c);
// 0 on success, else the failure code (-1: a mode body contradicts its kind; nothing was called).
std::int32_t set_display_config(DisplayCalls& c, const SavedTopology& t, std::uint32_t flags, bool with_modes);
std::expected<void, platform::PlatformError> extend_all_displays(DisplayCalls& c);
std::expected<std::vector<LiveTarget>, platform::PlatformError> list_live_targets(DisplayCalls& c);
bool any_display_active(DisplayCalls& c);
// The name of the method that worked.
std::expected<std::string, platform::PlatformError> apply_saved_topology(DisplayCalls& c,
                                                                         const SavedTopology* saved);

// Conversions, both ways, in the index form `virtual_aware` names.
SavedPath saved_path_from(const ccd::PathInfo& p, bool virtual_aware);
ccd::PathInfo path_info_from(const SavedPath& p, bool virtual_aware);
std::expected<SavedMode, platform::PlatformError> saved_mode_from(const ccd::ModeInfo& m);
std::optional<ccd::ModeInfo> mode_info_from(const SavedMode& m);
inline Luid luid_from(ccd::Luid l) { return {l.high, l.low}; }
inline ccd::Luid ccd_luid(Luid l) { return {l.low, l.high}; }

// The driver's device node as found.
struct VddDevice {
  std::string instance_id;
  std::string hardware_id;
  std::uint32_t status = 0;
  std::uint32_t problem = 0;
  bool has_driver = false;
  bool usable() const { return has_driver && (problem == 0 || problem == ccd::kProblemDisabled); }
  bool running() const { return (status & ccd::kDnStarted) != 0 && problem == 0; }
};
std::optional<std::string> find_vdd_hardware_id(const std::vector<std::string>& ids);
std::string problem_code_text(const VddDevice& d);
std::expected<std::optional<VddDevice>, platform::PlatformError> find_vdd_device(DisplayCalls& c);

}  // namespace cv::display
