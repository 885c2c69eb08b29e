#pragma once
// Whether the agent manages the virtual-cable microphone, kept in cable-mic.json across
// restarts, and the switching of its endpoint on the agent's request and while no agent runs.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace cv::service {

inline constexpr std::string_view kCableMicTarget = "corvane_service::cable_mic";

// Shows (true) or hides the "CABLE Output" capture endpoint; blocks up to about 2 s.
using CableMicVisibility = std::function<std::expected<void, platform::PlatformError>(bool visible)>;
// Writes the state file in one piece (temporary sibling, renamed over the old file).
using StateFileWriter = std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)>;

// The "managed" flag of a state file's text: true only for a JSON object holding "managed" as
// true, followed by nothing but blanks, tabs and line breaks.
bool parse_cable_mic_managed(std::string_view text);
// {"managed":true} or {"managed":false}
std::string cable_mic_file_text(bool managed);

class CableMicState {
public:
  // Reads `path`; an unreadable or malformed file counts as not managed.
  CableMicState(std::filesystem::path path, CableMicVisibility set_visible, StateFileWriter write);

  // The SetCableMic request: stores and persists `managed` when it changed, then shows the
  // endpoint when `enabled` or not `managed`, else hides it. The error is the switch's text.
  std::expected<void, std::string> set_cable_mic(bool enabled, bool managed);
  // Hides the endpoint while no agent runs, when managed.
  void disable_without_agent();
  // Shows it again when the service stops, when managed.
  void reenable();

  bool managed() const;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
  CableMicVisibility set_visible_;
  StateFileWriter write_;
  mutable std::mutex mu_;
  bool managed_ = false;
};

}  // namespace cv::service
