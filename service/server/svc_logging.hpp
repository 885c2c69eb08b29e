#pragma once
// Logging of the three running modes: daily files "<prefix>.log.<date>" in the service data
// folder's logs (service and helper), or standard error only (console), with the mode's own
// files untouched for 14 days deleted at start.
#include <expected>
#include <filesystem>
#include <functional>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/log.hpp"

namespace cv::service {

// Whether `folder` (below `base`) may be written by this process: on Windows a trusted owner
// and no link on the way, since the machine data folder can be prepared by any local user.
using FolderCheck = std::function<std::expected<void, std::string>(const std::filesystem::path& base,
                                                                   const std::filesystem::path& folder)>;

struct ServiceLogging {
  std::filesystem::path data_dir;  // the logs go to data_dir / "logs"
  FolderCheck check;               // none: every folder is accepted
  const Clock* clock = nullptr;
};

inline constexpr unsigned kServiceLogKeepDays = 14;
inline constexpr auto kServiceLogReleaseLimit = std::chrono::milliseconds(1000);

// Never fails: problems go to standard error and the process goes on with what could be set up.
// The guard keeps the outputs alive; releasing it writes what is queued (keep it to the end).
std::optional<log::LogGuard> init_service_logging(std::string_view prefix, bool file_output, bool stderr_output,
                                                  const ServiceLogging& where);

}  // namespace cv::service
