#pragma once
// The two files that let a later start finish a focus display session a crash left behind:
// topology.json (the saved topology text) and topology.focus-marker.json (who owns the display
// changes and whether the layout is back already). Both are written before the display is
// touched and removed once the virtual monitor is off.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <string_view>
#include <system_error>

namespace cv::display {

struct FocusMarker {
  std::string state = "focus";
  std::uint32_t pid = 0;
  std::uint64_t started = 0;  // ms since 1970
  bool topology_restored = false;
  bool operator==(const FocusMarker&) const = default;
};
// "FocusMarker { state: \"focus\", pid: 1, started: 2, topology_restored: false }".
std::string marker_debug(const FocusMarker& m);

struct SessionPaths {
  std::filesystem::path topology;
  std::filesystem::path marker;
};

// topology.json -> topology.focus-marker.json beside it.
std::filesystem::path focus_marker_path(const std::filesystem::path& topology);
SessionPaths session_paths(const std::filesystem::path& topology);

// The indented forms, without a final line feed.
std::string topology_file_text(std::string_view saved);
std::string focus_marker_text(const FocusMarker& m);
// The lenient-in-layout, strict-in-content readers of those texts.
std::optional<std::string> parse_topology_file(std::string_view text, std::string* error = nullptr);
std::optional<FocusMarker> parse_focus_marker(std::string_view text, std::string* error = nullptr);

std::expected<void, std::error_code> write_topology_file(const std::filesystem::path& path, std::string_view saved);
std::expected<void, std::error_code> write_focus_marker(const std::filesystem::path& path, const FocusMarker& m);
// None when missing or unreadable; unparsable bytes also log "unreadable focus state file".
// The largest state files a read takes: the marker is four fields (some 100 bytes); a saved
// topology is some hundred bytes a display path and mode, far below a megabyte for any machine.
inline constexpr std::uint64_t kMaxFocusMarkerBytes = 4 * 1024;
inline constexpr std::uint64_t kMaxTopologyFileBytes = 1024 * 1024;

// A file past its cap is read as unreadable (none), unread.
std::optional<FocusMarker> read_focus_marker(const std::filesystem::path& path);
std::optional<std::string> read_topology_file(const std::filesystem::path& path);

// A state file larger than its cap was not written by this agent: it is kept aside before a
// recovery would delete it. The files kept aside (where each went).
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> keep_oversized_state_files(const SessionPaths& paths);
// The marker, then the topology file; a missing file is no failure, others are logged.
void delete_focus_marker(const SessionPaths& paths);

}  // namespace cv::display
