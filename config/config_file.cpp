#include "config/config_file.hpp"

#include "base/atomic_file.hpp"
#include "base/kept_file.hpp"
#include "base/log.hpp"
#include "config/toml_form.hpp"
#include "base/toml_text.hpp"
#include "base/utf8.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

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

  auto text = read_file_capped(path, kMaxConfigFileBytes, /*text=*/true);
  if (!text && text.error() == std::errc::file_too_large)
    return std::unexpected(ConfigError::io(text.error(), fmt::format("larger than {} MiB, more than this agent ever writes",
                                                                     kMaxConfigFileBytes >> 20)));
  if (!text) return std::unexpected(ConfigError::io(text.error()));
  return parse_config_text(*text, path.string(), cuts);
}

namespace {

TomlPlace place_of(const toml::source_position& p) { return {p.line, p.column}; }

bool repaired_in(const TomlUtf8Repair& repair, const toml::source_region& r) {
  return repair.within(place_of(r.begin), place_of(r.end));
}

// Whether a replaced byte stands in `n` or anywhere below it (a table's own place is only its
// header, so its keys and values are looked at one by one).
bool repaired_below(const TomlUtf8Repair& repair, const toml::node& n) {
  if (const auto* t = n.as_table()) {
    for (const auto& [k, v] : *t)
      if (repaired_in(repair, k.source()) || repaired_below(repair, v)) return true;
    return false;
  }
  if (const auto* a = n.as_array()) {
    for (const auto& v : *a)
      if (repaired_below(repair, v)) return true;
    return false;
  }
  return repaired_in(repair, n.source());
}

void drop_repaired(toml::table& t, const std::string& path, const TomlUtf8Repair& repair, std::vector<BoundCut>& cuts);

// A list loses the entries that held such bytes, a record among them whole (a placement).
void drop_repaired(toml::array& a, const std::string& path, const TomlUtf8Repair& repair, std::vector<BoundCut>& cuts) {
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < a.size();) {
    if (repaired_below(repair, *a.get(i))) {
      a.erase(a.begin() + static_cast<std::ptrdiff_t>(i));
      ++dropped;
      continue;
    }
    ++i;
  }
  if (dropped != 0)
    cuts.push_back({path, fmt::format("{} {} with bytes that are not UTF-8 left out", dropped, dropped == 1 ? "entry" : "entries"),
                    BoundCut::Why::NotUtf8Entries, dropped});
}

// A setting (or a hotkey) whose key or text held such bytes is taken out, so that it reads as
// its default; sections, records and lists below are looked into.
void drop_repaired(toml::table& t, const std::string& path, const TomlUtf8Repair& repair, std::vector<BoundCut>& cuts) {
  for (auto it = t.begin(); it != t.end();) {
    const std::string key(it->first.str());
    const std::string here = path.empty() ? key : path + "." + key;
    toml::node& value = it->second;
    if (!repaired_in(repair, it->first.source())) {
      if (auto* sub = value.as_table()) {
        drop_repaired(*sub, here, repair, cuts);
        ++it;
        continue;
      }
      if (auto* arr = value.as_array()) {
        drop_repaired(*arr, here, repair, cuts);
        ++it;
        continue;
      }
      if (!repaired_in(repair, value.source())) {
        ++it;
        continue;
      }
    }
    cuts.push_back({here, "bytes that are not UTF-8, the default taken", BoundCut::Why::NotUtf8});
    it = t.erase(it);
  }
}

}  // namespace

std::expected<Config, ConfigError> parse_config_text(std::string_view raw, std::string_view source,
                                                     std::vector<BoundCut>* cuts) {
  // Notepad's "UTF-8 with BOM"; the next save writes the file without it. Bytes of a code page
  // are judged where they stand once the text has been read.
  const TomlUtf8Repair repair = repair_toml_utf8(without_utf8_bom(raw));
  const std::string_view text = repair.text;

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

  std::vector<BoundCut> cut;
  if (!repair.replaced.empty()) drop_repaired(root, "", repair, cut);
  auto cfg = deserialize_config_toml(root);
  if (!cfg) return std::unexpected(ConfigError::parse(cfg.error().display()));
  // A file from before the bounds (or edited by hand) may hold more than any road lets in now.
  for (auto& c : enforce_bounds(*cfg)) cut.push_back(std::move(c));
  // The name is cut to what the Hello and the LAN announcement carry, as every road cuts it.
  if (!device_name_fits(cfg->device.name)) {
    cut.push_back({"device.name", fmt::format("a name of {} bytes, the first {} characters kept", cfg->device.name.size(),
                                              kMaxDeviceNameChars)});
    cfg->device.name = bounded_device_name(cfg->device.name);
  }
  if (cuts) *cuts = std::move(cut);
  return std::move(*cfg);
}

namespace {
// Files a start could not use whole and could not keep aside: the first save that can write
// keeps each aside before it replaces it. (Every save of the file passes through here.)
struct PendingKeep {
  std::mutex mu;
  std::map<fs::path, KeptChain> files;
};
PendingKeep& pending_keep() {
  static PendingKeep p;
  return p;
}

KeptChain stamped_chain(std::string_view tag, const Clock& clock) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(clock.wall());
  return KeptChain{std::string(tag), fmt::format("{:%Y%m%dT%H%M%SZ}", secs)};
}
}  // namespace

std::expected<void, ConfigError> write_config_file(const Config& c, const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ConfigError::io(ec));
  }
  auto text = serialize_config_toml(c);
  if (!text) return std::unexpected(ConfigError::parse(text.error()));
  auto& pending = pending_keep();
  std::lock_guard lk(pending.mu);
  if (auto it = pending.files.find(path); it != pending.files.end()) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
      auto kept = replace_keeping_original(path, *text, it->second);
      if (!kept) return std::unexpected(ConfigError::io(kept.error()));
      CV_LOG_WARN(kLogTarget, "config written, what it held before kept aside", "path", path.string(), "kept_as",
                  kept->string());
      pending.files.erase(it);
      return {};
    }
    pending.files.erase(it);
  }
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

LoadResult load_config_or_defaults(const fs::path& path, const Clock& clock, bool write_back_cut) {
  std::vector<BoundCut> cuts;
  auto loaded = load_config(path, &cuts);
  if (loaded) {
    // The cuts are the caller's to log: the agent loads its settings before its log is set up.
    LoadResult r{std::move(*loaded), std::nullopt, std::nullopt, std::nullopt, std::move(cuts), std::nullopt, std::nullopt};
    if (write_back_cut && !r.cuts.empty()) {
      // The cut record takes the file's place only once it is written whole; the original is
      // kept. When the write fails nothing moves and the next start reads the file again.
      auto text = serialize_config_toml(r.config);
      if (!text) {
        r.write_back_failed = ConfigError::parse(text.error());
      } else if (auto kept = replace_keeping_original(path, *text, stamped_chain("bad", clock)); !kept) {
        r.write_back_failed = ConfigError::io(kept.error());
        auto& pending = pending_keep();
        std::lock_guard lk(pending.mu);
        pending.files[path] = stamped_chain("bad", clock);
      } else {
        r.cut_kept_as = *kept;
      }
    }
    return r;
  }

  LoadResult r{default_config(), std::move(loaded.error()), std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt};
  const std::string_view tag = r.error->kind == ConfigError::Kind::TooNew ? "newer" : "bad";
  if (auto aside = move_aside(path, stamped_chain(tag, clock))) {
    r.kept_as = *aside;
  } else {
    r.keep_failed = aside.error();
    auto& pending = pending_keep();
    std::lock_guard lk(pending.mu);
    pending.files[path] = stamped_chain(tag, clock);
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
