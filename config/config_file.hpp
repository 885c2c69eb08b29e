#pragma once
// config.toml on disk: reading with the schema check, the atomic save, and the start-up load
// that never lets a file it cannot read be overwritten by defaults.
#include "base/clock.hpp"
#include "config/bounds.hpp"
#include "config/config.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace cv::config {

// The largest config.toml a start reads. The agent writes some 10 KiB at most (every list and
// text at its bound: 64 placements, 32 hotkeys, 16 hosts); the cap leaves room for a file of an
// older version or a hand edit hundreds of times that (a megabyte of device name, say), whose
// settings are then cut to their bounds as it is read. A larger file is kept aside whole and
// the agent runs on the defaults.
inline constexpr std::uint64_t kMaxConfigFileBytes = 4 * 1024 * 1024;

struct ConfigError {
  enum class Kind { Io, Parse, TooNew };
  Kind kind = Kind::Io;
  std::error_code code;     // Io: the operating system's error, where there is one
  std::string message;      // Io: the error's text; Parse: the reader's or writer's text
  std::uint32_t found = 0;  // TooNew: the schema version in the file

  static ConfigError io(std::error_code ec);
  static ConfigError io(std::error_code ec, std::string text);
  static ConfigError parse(std::string text);
  static ConfigError too_new(std::uint32_t found);

  // "io: {}", "parse: {}", "config was written by a newer version (schema {}, supported 1)"
  std::string display() const;
};

// Reads the settings file. A missing file gives the defaults and creates nothing. A setting
// over its bound (bounds.hpp) is cut, and `cuts`, when given, says what was cut. Bytes that are
// not UTF-8 (an editor saving in its code page) cost only where they stand: in a comment
// nothing; in a value or key, that setting (its default taken) or that entry of a list or map
// (left out), each named in `cuts`. A file larger than kMaxConfigFileBytes is not read.
std::expected<Config, ConfigError> load_config(const std::filesystem::path& path,
                                               std::vector<BoundCut>* cuts = nullptr);
// Reads the settings file's text; `source` names it in the reader's messages.
std::expected<Config, ConfigError> parse_config_text(std::string_view text, std::string_view source,
                                                     std::vector<BoundCut>* cuts = nullptr);

// Saves the whole record: parent folder created, text written to the "tmp" sibling, flushed
// to disk and renamed over the target. Any failure is returned; the old file then stays. A file
// that a start could not use whole and could not keep aside then is kept aside by the first
// save that can write, before it is replaced.
std::expected<void, ConfigError> write_config_file(const Config& c, const std::filesystem::path& path);

// What the start-up load found.
struct LoadResult {
  Config config;                     // the file's record, or the defaults after a failure
  std::optional<ConfigError> error;  // set when the file existed but could not be used
  // Where the unusable file was moved so that the first save cannot destroy it:
  // "config.toml.bad-<UTC stamp>" or, for a newer schema, "config.toml.newer-<UTC stamp>".
  std::optional<std::filesystem::path> kept_as;
  std::optional<std::error_code> keep_failed;  // the move itself failed; the file is where it was
  // Settings over their bounds (or holding bytes that are not UTF-8) that were cut while
  // reading; with the write-back asked for, the file then holds the cut record and the original
  // is kept as `cut_kept_as` ("config.toml.bad-<UTC stamp>"), or `write_back_failed` says why
  // not: the file then stays as it was.
  std::vector<BoundCut> cuts;
  std::optional<std::filesystem::path> cut_kept_as;
  std::optional<ConfigError> write_back_failed;

  // A one-line warning for the user, empty when the load succeeded.
  std::string warning_text() const;
};

// load_config, and on failure: move the file aside, log a warning and go on with defaults.
// With `write_back_cut`, a file that had settings over their bounds is saved again cut, so
// that it is not read at its old size on every start (only the agent that owns the file asks
// for it).
LoadResult load_config_or_defaults(const std::filesystem::path& path, const Clock& clock, bool write_back_cut = false);

}  // namespace cv::config
