#pragma once
// Whether the agent that wrote a focus marker still runs: its pid must name a live process
// created no later than 10 s after the session started (a reused pid is not the owner).
#include <cstdint>
#include <functional>
#include <optional>

namespace cv::display {

// What the system says about one pid.
struct ProcessFacts {
  enum class Open : std::uint8_t { Opened, AccessDenied, Failed };
  Open open = Open::Failed;
  bool still_active = false;                 // the exit code reads "still active"
  std::optional<std::uint64_t> created_ms;   // creation time, ms since 1970; none when unreadable
};
using ProcessProbe = std::function<ProcessFacts(std::uint32_t pid)>;

bool marker_owner_alive(std::uint32_t pid, std::uint64_t started, const ProcessProbe& probe);

}  // namespace cv::display
