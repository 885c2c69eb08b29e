#pragma once
// The app's own log: one file per UTC day, ui.yyyy-MM-dd.log, at most 7 kept, written by a
// writer thread behind a queue; console output when no file can be had.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace cv::app {

inline constexpr std::string_view kIpcTarget = "corvane_app::ipc_client";
inline constexpr std::string_view kMainTarget = "corvane_app::main";

// "ui.2026-12-14.log" for a time on that UTC day.
std::string app_log_file_name(std::chrono::system_clock::time_point t);

// Among the regular files of `folder` whose names are valid text, begin with "ui" and end with
// "log": when there are 7 or more, deletes the oldest by creation time so that 6 remain.
// Failures are reported on standard error.
void prune_app_logs(const std::filesystem::path& folder);

// Keeps file logging alive; dropping it writes what is queued.
class AppLogGuard {
public:
  AppLogGuard();
  AppLogGuard(AppLogGuard&&) noexcept;
  AppLogGuard& operator=(AppLogGuard&&) noexcept;
  ~AppLogGuard();
  void flush();

private:
  friend std::optional<AppLogGuard> init_app_logging(const std::optional<std::filesystem::path>&);
  bool active_ = false;
};

// `folder` is the log directory (none when the local data folder is unknown). Returns the
// guard when file logging runs, none when it fell back to the console. A second set-up in
// the same process changes nothing.
std::optional<AppLogGuard> init_app_logging(const std::optional<std::filesystem::path>& folder);

// The log directory below a local application data folder.
std::filesystem::path app_log_dir(const std::filesystem::path& local_app_data);

namespace applog {
bool enabled(cv::log::Level l, std::string_view target);
void write(cv::log::Level l, std::string_view target, std::string_view message, std::string_view fields);

// Lines as they are written, for tests: every line goes to `fn` too while it is set.
void set_tap(std::function<void(cv::log::Level, std::string_view target, std::string_view message,
                                std::string_view fields)> fn);

template <class... F>
void emit(cv::log::Level l, std::string_view target, std::string_view message, const F&... fields) {
  if (!enabled(l, target)) return;
  std::string f;
  cv::log::detail::append_fields(f, fields...);
  write(l, target, message, f);
}
template <class... F> void error(std::string_view t, std::string_view m, const F&... f) { emit(cv::log::Level::Error, t, m, f...); }
template <class... F> void warn(std::string_view t, std::string_view m, const F&... f) { emit(cv::log::Level::Warn, t, m, f...); }
template <class... F> void info(std::string_view t, std::string_view m, const F&... f) { emit(cv::log::Level::Info, t, m, f...); }
template <class... F> void debug(std::string_view t, std::string_view m, const F&... f) { emit(cv::log::Level::Debug, t, m, f...); }
}  // namespace applog

}  // namespace cv::app
