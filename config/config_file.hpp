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
// over its bound (bounds.hpp) is cut, and `cuts`, when given, says what was cut.
std::expected<Config, ConfigError> load_config(const std::filesystem::path& path,
                                               std::vector<BoundCut>* cuts = nullptr);
// Reads the settings file's text; `source` names it in the reader's messages.
std::expected<Config, ConfigError> parse_config_text(std::string_view text, std::string_view source,
                                                     std::vector<BoundCut>* cuts = nullptr);

// Saves the whole record: parent folder created, text written to the "tmp" sibling, flushed
// to disk and renamed over the target. Any failure is returned; the old file then stays.
std::expected<void, ConfigError> write_config_file(const Config& c, const std::filesystem::path& path);

// What the start-up load found.
struct LoadResult {
  Config config;                     // the file's record, or the defaults after a failure
  std::optional<ConfigError> error;  // set when the file existed but could not be used
  // Where the unusable file was moved so that the first save cannot destroy it:
  // "config.toml.bad-<UTC stamp>" or, for a newer schema, "config.toml.newer-<UTC stamp>".
  std::optional<std::filesystem::path> kept_as;
  std::optional<std::error_code> keep_failed;  // the move itself failed; the file is where it was
  // Settings over their bounds that were cut while reading; with the write-back asked for,
  // the file then holds the cut record, or `write_back_failed` says why not.
  std::vector<BoundCut> cuts;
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
