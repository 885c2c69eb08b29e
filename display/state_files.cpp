#include "display/state_files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/kept_file.hpp"
#include "base/log.hpp"
#include "display/json_text.hpp"

namespace cv::display {

namespace {
constexpr std::string_view kFilesLog = "corvane_display::session";
}

std::string marker_debug(const FocusMarker& m) {
  std::string state;
  append_json_string(state, m.state);
  return fmt::format("FocusMarker {{ state: {}, pid: {}, started: {}, topology_restored: {} }}", state, m.pid,
                     m.started, m.topology_restored);
}

std::filesystem::path focus_marker_path(const std::filesystem::path& topology) {
  std::string name = topology.filename().string();
  std::filesystem::path folder = topology.parent_path();
  std::string stem;
  if (name.empty()) {
    stem = "topology";
    folder = topology;
  } else if (name == "..") {
    stem = name;
  } else {
    const auto dot = name.rfind('.');
    stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  }
  return folder / (stem + ".focus-marker.json");
}

SessionPaths session_paths(const std::filesystem::path& topology) { return {topology, focus_marker_path(topology)}; }

std::string topology_file_text(std::string_view saved) {
  std::string out = "{\n  \"data\": ";
  append_json_string(out, saved);
  out += "\n}";
  return out;
}

std::string focus_marker_text(const FocusMarker& m) {
  std::string out = "{\n  \"state\": ";
  append_json_string(out, m.state);
  out += fmt::format(",\n  \"pid\": {},\n  \"started\": {},\n  \"topology_restored\": {}\n}}", m.pid, m.started,
                     m.topology_restored ? "true" : "false");
  return out;
}

std::optional<std::string> parse_topology_file(std::string_view text, std::string* error) {
  auto doc = parse_json_strict(text);
  auto fail = [&](std::string e) -> std::optional<std::string> {
    if (error) *error = std::move(e);
    return std::nullopt;
  };
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("invalid type: expected struct Topology");
  auto it = doc->find("data");
  if (it == doc->end()) return fail("missing field `data` in struct Topology");
  if (!it->is_string()) return fail("invalid type for `data`: expected a string");
  return it->get<std::string>();
}

std::optional<FocusMarker> parse_focus_marker(std::string_view text, std::string* error) {
  auto doc = parse_json_strict(text);
  auto fail = [&](std::string e) -> std::optional<FocusMarker> {
    if (error) *error = std::move(e);
    return std::nullopt;
  };
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("invalid type: expected struct FocusMarker");
  const auto& j = *doc;
  auto get = [&](const char* k) -> const nlohmann::json* {
    auto it = j.find(k);
    return it == j.end() ? nullptr : &*it;
  };
  const auto* state = get("state");
  const auto* pid = get("pid");
  const auto* started = get("started");
  const auto* restored = get("topology_restored");
  if (!state || !pid || !started || !restored) return fail("missing field in struct FocusMarker");
  if (!state->is_string() || !pid->is_number_unsigned() || !started->is_number_unsigned() || !restored->is_boolean()) {
    return fail("invalid type in struct FocusMarker");
  }
  if (pid->get<std::uint64_t>() > 0xFFFFFFFFull) return fail("invalid value for `pid`");
  FocusMarker m;
  m.state = state->get<std::string>();
  m.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
  m.started = started->get<std::uint64_t>();
  m.topology_restored = restored->get<bool>();
  return m;
}

std::expected<void, std::error_code> write_topology_file(const std::filesystem::path& path, std::string_view saved) {
  return write_file_atomic(path, topology_file_text(saved));
}

std::expected<void, std::error_code> write_focus_marker(const std::filesystem::path& path, const FocusMarker& m) {
  return write_file_atomic(path, focus_marker_text(m));
}

namespace {
template <class T, class Parse>
std::optional<T> read_state(const std::filesystem::path& path, std::uint64_t cap, Parse parse) {
  auto text = read_file_capped(path, cap, /*text=*/true);
  if (!text && text.error() == std::errc::file_too_large)
    CV_LOG_WARN(kFilesLog, "focus state file larger than any this agent writes, not read", "path", path.string(), "cap", cap);
  if (!text) return std::nullopt;
  std::string error;
  auto v = parse(*text, &error);
  if (!v) CV_LOG_WARN(kFilesLog, "unreadable focus state file", "path", path.string(), "error", error);
  return v;
}
}  // namespace

std::optional<FocusMarker> read_focus_marker(const std::filesystem::path& path) {
  return read_state<FocusMarker>(path, kMaxFocusMarkerBytes, parse_focus_marker);
}

std::optional<std::string> read_topology_file(const std::filesystem::path& path) {
  return read_state<std::string>(path, kMaxTopologyFileBytes, parse_topology_file);
}

std::vector<std::pair<std::filesystem::path, std::filesystem::path>> keep_oversized_state_files(const SessionPaths& paths) {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> kept;
  for (const auto& [file, cap] : {std::pair{paths.marker, kMaxFocusMarkerBytes}, std::pair{paths.topology, kMaxTopologyFileBytes}}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size <= cap) continue;
    if (auto moved = move_aside(file, KeptChain{"damaged", std::nullopt})) {
      CV_LOG_WARN(kFilesLog, "focus state file larger than any this agent writes, kept aside", "path", file.string(),
                  "kept_as", moved->string());
      kept.emplace_back(file, *moved);
    } else {
      CV_LOG_WARN(kFilesLog, "focus state file larger than any this agent writes; it cannot be kept aside", "path",
                  file.string(), "error", moved.error().message());
    }
  }
  return kept;
}

void delete_focus_marker(const SessionPaths& paths) {
  for (const auto& p : {paths.marker, paths.topology}) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      CV_LOG_WARN(kFilesLog, "cannot delete focus state file", "path", p.string(), "error", ec.message());
    }
  }
}

}  // namespace cv::display
