#include "app/shell/app_log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/utf8.hpp"

namespace cv::app {

namespace fs = std::filesystem;
using cv::log::Level;

std::string app_log_file_name(std::chrono::system_clock::time_point t) {
  // The calendar of sys_days is UTC by definition, whatever the machine's time zone.
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("ui.{:04}-{:02}-{:02}.log", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

fs::path app_log_dir(const fs::path& local_app_data) { return local_app_data / "velmora" / "Corvane" / "logs"; }

void prune_app_logs(const fs::path& folder) {
  struct Entry {
    fs::file_time_type made;
    fs::path path;
  };
  std::vector<Entry> logs;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    std::fprintf(stderr, "cannot list %s: %s\n", folder.string().c_str(), ec.message().c_str());
    return;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      std::fprintf(stderr, "cannot list %s: %s\n", folder.string().c_str(), ec.message().c_str());
      break;
    }
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const auto u8 = it->path().filename().u8string();
    const std::string_view name(reinterpret_cast<const char*>(u8.data()), u8.size());
    if (!is_valid_utf8(name) || !name.starts_with("ui") || !name.ends_with("log")) continue;
    // The standard library has no creation time; the last write stands in for it, which for
    // these append-only day files orders them the same way.
    const auto t = it->last_write_time(e2);
    if (e2) continue;
    logs.push_back({t, it->path()});
  }
  if (logs.size() < 7) return;
  std::sort(logs.begin(), logs.end(), [](const Entry& a, const Entry& b) {
    return a.made != b.made ? a.made < b.made : a.path < b.path;
  });
  for (std::size_t i = 0; i + 6 < logs.size(); ++i) {
    std::error_code e2;
    if (!fs::remove(logs[i].path, e2) && e2) {
      std::fprintf(stderr, "cannot delete %s: %s\n", logs[i].path.string().c_str(), e2.message().c_str());
    }
  }
}

namespace {

// The day's file by UTC date; pruned before each open.
class UtcDailySink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit UtcDailySink(fs::path folder) : folder_(std::move(folder)) {}

  bool open_for(std::chrono::system_clock::time_point t) {
    auto name = app_log_file_name(t);
    if (name == name_ && out_.is_open()) return true;
    out_.close();
    out_.clear();
    name_.clear();
    std::error_code ec;
    fs::create_directories(folder_, ec);
    prune_app_logs(folder_);
    out_.open(folder_ / name, std::ios::out | std::ios::app | std::ios::binary);
    if (!out_.is_open()) return false;
    name_ = std::move(name);
    return true;
  }

protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    if (!open_for(m.time)) return;
    out_.write(m.payload.data(), static_cast<std::streamsize>(m.payload.size()));
    out_.put('\n');
  }
  void flush_() override {
    if (out_.is_open()) out_.flush();
  }

private:
  fs::path folder_;
  std::string name_;
  std::ofstream out_;
};

struct State {
  std::shared_mutex mu;
  std::shared_ptr<spdlog::logger> logger;  // null until set up
  std::shared_ptr<spdlog::details::thread_pool> pool;
  cv::log::Filter filter;
  bool console = false;
  bool color = false;
  std::function<void(Level, std::string_view, std::string_view, std::string_view)> tap;
};

State& state() {
  static State s;
  return s;
}

cv::log::Filter env_filter() {
  if (const char* v = std::getenv(cv::log::kFilterEnvVar); v && *v) {
    auto p = cv::log::Filter::parse(v);
    if (p.rejected.empty()) return std::move(p.filter);
  }
  return cv::log::Filter::parse("info").filter;
}

}  // namespace

AppLogGuard::AppLogGuard() = default;
AppLogGuard::AppLogGuard(AppLogGuard&& o) noexcept : active_(std::exchange(o.active_, false)) {}
AppLogGuard& AppLogGuard::operator=(AppLogGuard&& o) noexcept {
  active_ = std::exchange(o.active_, false);
  return *this;
}
AppLogGuard::~AppLogGuard() {
  if (!active_) return;
  auto& s = state();
  std::unique_lock lk(s.mu);
  if (s.logger) s.logger->flush();
  s.logger.reset();
  s.pool.reset();  // joins the writer thread after it has written the queue
}
void AppLogGuard::flush() {
  auto& s = state();
  std::shared_lock lk(s.mu);
  if (s.logger) s.logger->flush();
}

std::optional<AppLogGuard> init_app_logging(const std::optional<fs::path>& folder) {
  auto& s = state();
  std::unique_lock lk(s.mu);
  if (s.logger) return std::nullopt;
  s.filter = env_filter();
  if (folder) {
    auto sink = std::make_shared<UtcDailySink>(*folder);
    if (sink->open_for(std::chrono::system_clock::now())) {
      s.pool = std::make_shared<spdlog::details::thread_pool>(128'000, 1);
      // spdlog's queue drops the oldest line when full; either way the app never waits on disk.
      s.logger = std::make_shared<spdlog::async_logger>("corvane_app", sink, s.pool,
                                                        spdlog::async_overflow_policy::overrun_oldest);
      s.logger->set_pattern("%v");
      s.logger->set_level(spdlog::level::trace);
      // Each line reaches the disk as the writer thread writes it: a crash or a kill loses
      // only what is still queued.
      s.logger->flush_on(spdlog::level::trace);
      AppLogGuard g;
      g.active_ = true;
      return g;
    }
  }
  s.logger = std::make_shared<spdlog::logger>("corvane_app", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  s.logger->set_pattern("%v");
  s.logger->set_level(spdlog::level::trace);
  s.console = true;
  const char* nc = std::getenv("NO_COLOR");
  s.color = !(nc && *nc);
  return std::nullopt;
}

namespace applog {

bool enabled(Level l, std::string_view target) {
  auto& s = state();
  std::shared_lock lk(s.mu);
  if (s.tap) return true;
  return s.logger && s.filter.enabled(target, l);
}

void write(Level l, std::string_view target, std::string_view message, std::string_view fields) {
  auto& s = state();
  std::shared_lock lk(s.mu);
  if (s.tap) s.tap(l, target, message, fields);
  if (!s.logger || !s.filter.enabled(target, l)) return;
  const auto now = std::chrono::system_clock::now();
  std::string line = s.console ? cv::log::format_console_line(now, l, message, fields, s.color)
                               : cv::log::format_file_line(now, l, target, message, fields);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  s.logger->log(spdlog::source_loc{}, spdlog::level::info, std::string_view(line));
}

void set_tap(std::function<void(Level, std::string_view, std::string_view, std::string_view)> fn) {
  auto& s = state();
  std::unique_lock lk(s.mu);
  s.tap = std::move(fn);
}

}  // namespace applog

}  // namespace cv::app
