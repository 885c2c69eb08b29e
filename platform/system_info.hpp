#pragma once
// Facts about the interactive session: user idle time, a harmless input nudge, and whether
// a call client runs. Every operation may block briefly; callers keep them off event loops.
#include <chrono>
#include <expected>
#include <optional>

#include "platform/error.hpp"

namespace cv::platform {

class SystemInfo {
public:
  virtual ~SystemInfo() = default;
  // Time since the last user input on this machine; none when the system refuses the query.
  virtual std::optional<std::chrono::milliseconds> idle_ms() const = 0;
  // One key press and release of F15, tagged so that the agent's own hooks ignore them.
  virtual std::expected<void, PlatformError> nudge_input() = 0;
  // True when "teams.exe" or "ms-teams.exe" runs in this session (case-insensitive).
  virtual bool teams_running() const = 0;
};

}  // namespace cv::platform
