#include "platform-windows/screen_ids.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/kept_file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace cv::platform::win {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corvane_platform_windows::screen";

// A path as UTF-8 text: the narrow form of a Windows path is in the ANSI code page, and
// converting a name it cannot hold throws.
std::string path_text(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// A sibling name not taken yet: "<name>.bad-<UTC stamp>", then "-2", "-3", ..., within the
// bounded chain of kept copies.
std::optional<fs::path> free_aside_name(const fs::path& path) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  auto name = next_kept_name(path, KeptChain{"bad", fmt::format("{:%Y%m%dT%H%M%SZ}", secs)});
  if (!name) return std::nullopt;
  return *name;
}

}  // namespace

ParsedScreenIds parse_screen_ids(std::string_view bytes) {
  ParsedScreenIds out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t lf = bytes.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    std::string_view line = bytes.substr(start, end - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_valid_utf8(line)) {
      out.keys.emplace_back(line);
    } else {
      out.keys.emplace_back();
      out.damaged = true;
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::string format_screen_ids(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    out += k;
    out += '\n';
  }
  return out;
}

std::string storable_key(std::string_view key) {
  std::string out = to_valid_utf8(key);
  for (std::size_t i = out.find_first_of("\r\n"); i != std::string::npos; i = out.find_first_of("\r\n", i)) {
    out.replace(i, 1, "\xEF\xBF\xBD");
    i += 3;
  }
  return out;
}

std::vector<std::uint32_t> assign_screen_ids(std::vector<std::string>& store, const std::vector<std::string>& keys) {
  std::vector<std::uint32_t> ids;
  ids.reserve(keys.size());
  std::vector<bool> taken(store.size(), false);
  for (const auto& key : keys) {
    std::optional<std::size_t> found;
    if (!key.empty()) {
      for (std::size_t i = 0; i < store.size(); ++i) {
        // Two monitors reporting the same key still get an id each.
        if (!taken[i] && store[i] == key) {
          found = i;
          break;
        }
      }
    }
    if (!found) {
      store.push_back(key);
      taken.push_back(false);
      found = store.size() - 1;
    }
    taken[*found] = true;
    ids.push_back(static_cast<std::uint32_t>(*found));
  }
  return ids;
}

std::vector<std::uint32_t> ScreenIdStore::assign(const std::vector<std::string>& keys) {
  std::lock_guard lk(mu_);
  load_locked();
  const std::size_t before = keys_->size();
  auto ids = assign_screen_ids(*keys_, keys);
  if (keys_->size() > before) save_locked();
  return ids;
}

std::vector<std::string> ScreenIdStore::keys() {
  std::lock_guard lk(mu_);
  load_locked();
  return *keys_;
}

void ScreenIdStore::load_locked() {
  if (keys_) return;
  auto bytes = read_file_capped(file_, kMaxScreenIdsBytes);
  if (!bytes && bytes.error() == std::errc::file_too_large) {
    // Not a file this agent wrote: new ids start afresh, and the file is kept aside at the first save.
    keys_.emplace();
    copy_before_save_ = true;
    CV_LOG_WARN(kTarget, "the screen ids file is larger than any this agent writes; it is not read", "path",
                path_text(file_));
    return;
  }
  if (!bytes) {
    keys_.emplace();
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      keep_file_ = true;
      CV_LOG_WARN(kTarget, fmt::format("could not read the screen ids: {}; new ids are not saved", bytes.error().message()),
                  "path", path_text(file_));
    }
    return;
  }
  auto parsed = parse_screen_ids(*bytes);
  keys_ = std::move(parsed.keys);
  if (parsed.damaged) {
    copy_before_save_ = true;
    CV_LOG_WARN(kTarget, "the screen ids file has damaged lines; their ids stay unused", "path", path_text(file_));
  }
}

void ScreenIdStore::save_locked() {
  if (keep_file_) return;
  if (copy_before_save_) {
    std::error_code ec;
    const auto aside = free_aside_name(file_);
    if (!aside) ec = std::make_error_code(std::errc::file_exists);
    else fs::copy_file(file_, *aside, ec);
    if (ec) {
      CV_LOG_WARN(kTarget, fmt::format("could not save the screen ids: keeping the damaged file aside failed: {}", ec.message()),
                  "path", path_text(file_));
      return;
    }
    copy_before_save_ = false;
  }
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (auto w = write_file_atomic(file_, format_screen_ids(*keys_)); !w) {
    CV_LOG_WARN(kTarget, fmt::format("could not save the screen ids: {}", w.error().message()), "path", path_text(file_));
  }
}

std::string monitor_key(const MonitorFacts& m) { return storable_key(m.device_id.empty() ? m.device : m.device_id); }

std::vector<ScreenInfo> build_screens(const std::vector<MonitorFacts>& monitors,
                                      const std::map<std::string, std::string>& friendly, ScreenIdStore& store) {
  struct Entry {
    ScreenInfo screen;
    std::string key;
  };
  std::vector<Entry> entries;
  entries.reserve(monitors.size());
  for (const auto& m : monitors) {
    Entry e;
    e.key = monitor_key(m);
    if (e.key.empty()) continue;  // nothing would tell this monitor apart at the next run
    ScreenInfo& s = e.screen;
    std::uint32_t frequency = 0;
    if (m.mode && m.mode->width != 0 && m.mode->height != 0) {
      s.x = m.mode->x;
      s.y = m.mode->y;
      s.width = m.mode->width;
      s.height = m.mode->height;
      frequency = m.mode->frequency;
    } else {
      s.x = m.monitor.left;
      s.y = m.monitor.top;
      s.width = static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t{m.monitor.right} - m.monitor.left));
      s.height = static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t{m.monitor.bottom} - m.monitor.top));
    }
    const std::uint32_t dpi = m.dpi && *m.dpi != 0 ? *m.dpi : 96;
    s.scale = static_cast<float>(dpi) / 96.0f;
    if (auto f = friendly.find(m.device); f != friendly.end()) s.name = f->second;
    else if (!m.device_string.empty()) s.name = m.device_string;
    else s.name = m.device;
    s.refresh_mhz = frequency < 2 ? 60000
                                  : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                        std::uint64_t{frequency} * 1000, std::numeric_limits<std::uint32_t>::max()));
    s.primary = m.primary;
    entries.push_back(std::move(e));
  }
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    if (a.screen.primary != b.screen.primary) return a.screen.primary;
    if (a.screen.x != b.screen.x) return a.screen.x < b.screen.x;
    if (a.screen.y != b.screen.y) return a.screen.y < b.screen.y;
    return a.key < b.key;
  });
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(e.key);
  const auto ids = store.assign(keys);
  std::vector<ScreenInfo> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].screen.id = ids[i];
    out.push_back(std::move(entries[i].screen));
  }
  return out;
}

std::optional<ScreenRect> work_area_in_screen(const ScreenInfo& screen, const MonitorFacts::Rect& m, const MonitorFacts::Rect& w) {
  const std::int64_t mw = std::int64_t{m.right} - m.left;
  const std::int64_t mh = std::int64_t{m.bottom} - m.top;
  if (mw <= 0 || mh <= 0 || w.left >= w.right || w.top >= w.bottom) return std::nullopt;
  const std::int64_t sw = screen.width;
  const std::int64_t sh = screen.height;
  // The monitor rectangle may be scaled against the mode's pixels; the work area follows it.
  const std::int64_t left = std::clamp<std::int64_t>(sw * (std::int64_t{w.left} - m.left) / mw, 0, sw);
  const std::int64_t top = std::clamp<std::int64_t>(sh * (std::int64_t{w.top} - m.top) / mh, 0, sh);
  const std::int64_t right = std::clamp<std::int64_t>((std::int64_t{w.right} - m.left) * sw / mw, 0, sw);
  const std::int64_t bottom = std::clamp<std::int64_t>(sh * (std::int64_t{w.bottom} - m.top) / mh, 0, sh);
  if (left >= right || top >= bottom) return std::nullopt;
  return ScreenRect{static_cast<std::int32_t>(screen.x + left), static_cast<std::int32_t>(screen.y + top),
                    static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

}  // namespace cv::platform::win
