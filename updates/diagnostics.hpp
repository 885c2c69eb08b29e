#pragma once
// The diagnostics bundle: the system information text (also the first file of the partner log
// answer) and the ZIP archive with that text, the configuration, the peer store and the logs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cv::updates {

// What the system information text reports, taken from the engine on its loop.
struct SystemFacts {
  struct Peer {
    std::string id;
    std::string version;
    std::vector<std::string> caps;
    std::optional<std::uint64_t> rtt_us;
    std::optional<std::int64_t> clock_offset_us;
  };
  struct Screen {
    std::uint32_t id = 0;
    std::uint32_t w = 0, h = 0;
    std::int32_t x = 0, y = 0;
    std::uint32_t dpi = 96;
    std::uint32_t refresh_mhz = 0;
    bool primary = false;
    std::string name;
  };
  struct Audio {
    std::string kind;  // "render" or "capture"
    std::string name;
    std::string id;
    bool is_default = false;
    bool is_virtual = false;
  };
  std::string version;
  std::uint32_t protocol = 0;
  std::string os;
  std::string device_name;
  std::string device_id;
  bool input_source = false, headset_sink = false, stream_source = false;
  std::string connection_state;  // "Idle", "Connected", ...
  std::optional<std::string> last_error;
  std::optional<Peer> peer;  // while a session exists
  float cpu_pct = 0, rss_mb = 0;
  std::vector<Screen> screens;
  std::vector<Audio> audio;  // render endpoints first, then capture
  std::vector<std::pair<std::string, std::string>> warnings;  // code, message
};

std::string system_info_text(const SystemFacts& facts);

// Log files of this size or more are left out of the bundle.
inline constexpr std::uint64_t kMaxBundledLogBytes = 33554432;

struct DiagnosticsInput {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> target;  // a file when its last part has an extension, else a folder
  std::string system_info;
  std::int64_t unix_seconds = 0;
};

// Where the archive goes, as a full path: "corvane-diagnostics-<seconds>.zip" in the target
// folder or the data folder, or the target itself when it names a file. A relative target is
// taken from the data folder.
std::filesystem::path diagnostics_archive_path(const DiagnosticsInput& in);

// Writes the archive: stored entries dated 1980-01-01, system-info.txt, config.toml and
// peers.toml when readable, then logs/<name> for every regular file of the log folder below
// 32 MiB. The device identity never goes in. Blocks; the archive's path, or the error's text.
std::expected<std::filesystem::path, std::string> write_diagnostics_zip(const DiagnosticsInput& in);

}  // namespace cv::updates
