#include "config/config_file.hpp"

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "config/toml_form.hpp"
#include "base/toml_text.hpp"
#include "base/utf8.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <limits>

namespace cv::config {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "corvane_core::config";

// Warnings and log fields stay on one line (a reading error ends in its key path line).
std::string one_line(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  for (char& ch : s)
    if (ch == '\n') ch = ' ';
  return s;
}
}  // namespace

ConfigError ConfigError::io(std::error_code ec) { return io(ec, ec.message()); }
ConfigError ConfigError::io(std::error_code ec, std::string text) {
  return ConfigError{Kind::Io, ec, std::move(text), 0};
}
ConfigError ConfigError::parse(std::string text) { return ConfigError{Kind::Parse, {}, std::move(text), 0}; }
ConfigError ConfigError::too_new(std::uint32_t found) { return ConfigError{Kind::TooNew, {}, {}, found}; }

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::Io: return fmt::format("io: {}", message);
    case Kind::Parse: return fmt::format("parse: {}", message);
    case Kind::TooNew:
      return fmt::format("config was written by a newer version (schema {}, supported {})", found, kSchemaVersion);
  }
  return {};
}

namespace {
std::string syntax_error_text(const toml::parse_error& e) {
  const auto& at = e.source().begin;
  return fmt::format("{} at line {} column {}", e.description(), at.line, at.column);
}
}  // namespace

std::expected<Config, ConfigError> load_config(const fs::path& path, std::vector<BoundCut>* cuts) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return default_config();
  // A folder or a pipe in the file's place cannot be read as text (a pipe would block).
  if (st.type() == fs::file_type::directory)
    return std::unexpected(ConfigError::io(std::make_error_code(std::errc::is_a_directory)));
  if (st.type() != fs::file_type::regular)
    return std::unexpected(ConfigError::io(std::make_error_code(std::errc::invalid_argument), "not a regular file"));

  auto text = read_text_file(path);
  if (!text) return std::unexpected(ConfigError::io(text.error()));
  return parse_config_text(*text, path.string(), cuts);
}

std::expected<Config, ConfigError> parse_config_text(std::string_view text, std::string_view source,
                                                     std::vector<BoundCut>* cuts) {
  // Notepad's "UTF-8 with BOM"; the next save writes the file without it.
  text = without_utf8_bom(text);
  if (!is_valid_utf8(text))
    return std::unexpected(
        ConfigError::io(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"));

  if (auto at = find_non_ascii_outside_toml_strings(text)) {
    return std::unexpected(ConfigError::parse(
        fmt::format("{} at line {} column {}", at->what, at->line, at->column)));
  }
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return std::unexpected(ConfigError::parse(syntax_error_text(e)));
  } catch (const std::exception& e) {
    return std::unexpected(ConfigError::parse(e.what()));
  }

  // The schema is judged before anything else, so a newer file is refused as such even when
  // its sections would not read.
  std::uint32_t found = 0;
  if (const auto* v = root.get("schema_version"); v != nullptr && v->is_integer()) {
    const std::int64_t n = v->as_integer()->get();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) found = static_cast<std::uint32_t>(n);
  }
  if (found > kSchemaVersion) return std::unexpected(ConfigError::too_new(found));
  if (found != kSchemaVersion) root.insert_or_assign("schema_version", static_cast<std::int64_t>(kSchemaVersion));

  auto cfg = deserialize_config_toml(root);
  if (!cfg) return std::unexpected(ConfigError::parse(cfg.error().display()));
  // A file from before the bounds (or edited by hand) may hold more than any road lets in now.
  auto cut = enforce_bounds(*cfg);
  // The name is cut to what the Hello and the LAN announcement carry, as every road cuts it.
  if (!device_name_fits(cfg->device.name)) {
    cut.push_back({"device.name", fmt::format("a name of {} bytes, the first {} characters kept", cfg->device.name.size(),
                                              kMaxDeviceNameChars)});
    cfg->device.name = bounded_device_name(cfg->device.name);
  }
  if (cuts) *cuts = std::move(cut);
  return std::move(*cfg);
}

std::expected<void, ConfigError> write_config_file(const Config& c, const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ConfigError::io(ec));
  }
  auto text = serialize_config_toml(c);
  if (!text) return std::unexpected(ConfigError::parse(text.error()));
  if (auto w = write_file_atomic(path, *text); !w) return std::unexpected(ConfigError::io(w.error()));
  return {};
}

std::string LoadResult::warning_text() const {
  if (!error) return {};
  if (kept_as)
    return fmt::format("config unreadable ({}), starting with defaults; the file was kept as {}",
                       one_line(error->display()), kept_as->filename().string());
  return fmt::format("config unreadable ({}), starting with defaults", one_line(error->display()));
}

namespace {
// A sibling name that does not exist yet: "<name>.<tag>-<stamp>", then "-2", "-3", ...
std::optional<fs::path> free_aside_name(const fs::path& path, std::string_view tag, const Clock& clock) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(clock.wall());
  const std::string base = fmt::format("{}.{}-{:%Y%m%dT%H%M%SZ}", path.filename().string(), tag, secs);
  for (int n = 1; n <= 100; ++n) {
    fs::path candidate = path;
    candidate.replace_filename(n == 1 ? base : fmt::format("{}-{}", base, n));
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
  }
  return std::nullopt;
}

}  // namespace

LoadResult load_config_or_defaults(const fs::path& path, const Clock& clock, bool write_back_cut) {
  std::vector<BoundCut> cuts;
  auto loaded = load_config(path, &cuts);
  if (loaded) {
    // The cuts are the caller's to log: the agent loads its settings before its log is set up.
    LoadResult r{std::move(*loaded), std::nullopt, std::nullopt, std::nullopt, std::move(cuts), std::nullopt};
    if (write_back_cut && !r.cuts.empty()) {
      if (auto w = write_config_file(r.config, path); !w) r.write_back_failed = std::move(w.error());
    }
    return r;
  }

  LoadResult r{default_config(), std::move(loaded.error()), std::nullopt, std::nullopt, {}, std::nullopt};
  const std::string_view tag = r.error->kind == ConfigError::Kind::TooNew ? "newer" : "bad";
  if (auto aside = free_aside_name(path, tag, clock)) {
    std::error_code ec;
    fs::rename(path, *aside, ec);
    if (ec)
      r.keep_failed = ec;
    else
      r.kept_as = *aside;
  } else {
    r.keep_failed = std::make_error_code(std::errc::file_exists);
  }

  // Before logging is set up this line goes nowhere; the caller has it all in the result.
  if (r.kept_as) {
    CV_LOG_WARN(kLogTarget, "config unreadable, starting with defaults", "error", one_line(r.error->display()), "path",
                path.string(), "kept_as", r.kept_as->string());
  } else {
    CV_LOG_WARN(kLogTarget, "config unreadable, starting with defaults; it could not be moved aside", "error",
                one_line(r.error->display()), "path", path.string(), "move_error", r.keep_failed->message());
  }
  return r;
}

}  // namespace cv::config
