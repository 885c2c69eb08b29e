#pragma once
// Structured logging: every event has a target (the emitting module path, for example
// "corvane_core::engine::update"), a level, a message and named fields, and is written as one
// line to the day's log file and to standard error by a writer thread.
//
//   CV_LOG_INFO("corvane_core::engine", "session started", "peer", name, "rtt_us", rtt);
//
// Fields come as name/value pairs after the message. Text values are written quoted with
// escapes, numbers and booleans as they are, error types through their display text.
// The arguments are not evaluated when the level is filtered out everywhere.
// Never pass a secret (pairing code, keys, tokens) as a message or field.
#include "base/clock.hpp"

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace cv::log {

// Ordered by detail: a filter at Info lets Error, Warn and Info through.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The five-column label of the log line: "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_label(Level l);

// Targets of the libraries we link for QUIC, TLS and mDNS; held at warnings by default.
inline constexpr std::string_view kQuicTarget = "ngtcp2";
inline constexpr std::string_view kTlsTarget = "gnutls";
inline constexpr std::string_view kMdnsTarget = "mdnsd";

// The environment variable whose value, when it parses, replaces the whole filter.
inline constexpr const char* kFilterEnvVar = "SPDLOG_LEVEL";

// Comma-separated directives: a bare level (trace, debug, info, warn, error, off) for every
// target, or target=level for the targets that begin with that module path. A bare word that
// is no level names a target at trace. The most specific (longest) target wins; a target no
// directive covers is off.
class Filter {
public:
  struct Parsed;
  // Directives that do not parse are skipped and listed in `rejected`.
  static Parsed parse(std::string_view text);

  bool enabled(std::string_view target, Level level) const;
  // The most detailed level any directive lets through; 0 when everything is off.
  int max_verbosity() const { return max_; }

private:
  struct Directive {
    std::string target;  // empty: every target
    int verbosity;       // 0 off .. 5 trace
  };
  std::vector<Directive> directives_;  // longest target first
  int max_ = 0;
};

struct Filter::Parsed {
  Filter filter;
  std::vector<std::string> rejected;
};

// The filter text built from a configured level text: the text unchanged, then the three
// library targets at "warn".
std::string default_filter_text(std::string_view level_text);

// "agent" and 2026-12-14 -> "agent.log.2026-12-14" (UTC date).
std::string log_file_name(std::string_view stem, std::chrono::system_clock::time_point t);

// 2026-12-14T19:10:00.123456Z (UTC, microseconds).
std::string format_timestamp(std::chrono::system_clock::time_point t);

// Appends `"text"` with the escapes of the log format.
void append_quoted(std::string& out, std::string_view text);

// One field value in its log form.
template <class T>
void append_value(std::string& out, const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
    append_quoted(out, v.string());
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    append_quoted(out, std::string_view(v));
  } else if constexpr (std::is_same_v<D, std::error_code>) {
    out += v.message();
  } else if constexpr (requires { { v.display() } -> std::convertible_to<std::string_view>; }) {
    out += std::string_view(v.display());
  } else if constexpr (requires { fmt::to_string(v.display()); }) {
    out += fmt::to_string(v.display());
  } else if constexpr (std::is_enum_v<D>) {
    out += fmt::to_string(static_cast<std::underlying_type_t<D>>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// The file line of one event (ends in a line feed).
std::string format_file_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                             std::string_view message, std::string_view fields);
// The standard error line: no target; ANSI colours when `color`.
std::string format_console_line(std::chrono::system_clock::time_point t, Level level, std::string_view message,
                                std::string_view fields, bool color);

// ------------------------------------------------------------------------------------------
// Process-wide set-up

struct LogInitError {
  enum class Kind { OpenFile, WriterThread };
  Kind kind;
  std::string cause;
  std::string display() const;
};

struct LogSetup {
  std::filesystem::path folder;
  std::string stem;        // "agent" or "logon-agent"
  std::string level_text;  // for example "info", or directives
  const Clock* clock = nullptr;  // the system clock when null
  bool to_stderr = true;
  // The environment's filter variable; read from the environment when not given here.
  std::optional<std::string> env_filter;
  // Off: standard error only; no folder is made, cleaned or written.
  bool to_file = true;
  // Files whose names begin with `cleanup_prefix` (the stem when not given) and that were not
  // written for `keep_days` days are deleted before today's file is opened.
  unsigned keep_days = 7;
  std::optional<std::string> cleanup_prefix;
  // How long releasing the guard waits for the writer to write what is queued and end (after at
  // most kStopHandOver to hand it the request); without a limit it waits until it has.
  std::optional<std::chrono::milliseconds> release_limit;
};

inline constexpr auto kStopHandOver = std::chrono::milliseconds(100);

// Keeps logging alive. Releasing it stops accepting lines, writes the lines still queued and
// ends the writer thread.
class LogGuard {
public:
  LogGuard() = default;
  LogGuard(LogGuard&& o) noexcept;
  LogGuard& operator=(LogGuard&& o) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

  // False for the guard of a set-up that found logging already installed.
  bool active() const { return active_; }
  void release();

private:
  friend std::expected<LogGuard, LogInitError> init_logging(const LogSetup&);
  bool active_ = false;
};


// Creates the folder, deletes the stem's files older than 7 days, opens today's file and starts
// the writer thread, then installs the sink for the whole process. When a sink is installed
// already, nothing changes and the returned guard is inactive.
std::expected<LogGuard, LogInitError> init_logging(const LogSetup& setup);
std::expected<LogGuard, LogInitError> init_logging(const std::filesystem::path& folder, std::string_view stem,
                                                   std::string_view level_text);
// As init_logging; on failure writes the error to standard error and ends the process with a
// failure exit code (start-up cannot go on without its log).
LogGuard init_logging_or_exit(const std::filesystem::path& folder, std::string_view stem, std::string_view level_text);

// Deletes the files in `folder` whose names begin with `prefix` and whose last write is more
// than `days` days ago. Every failure is ignored; folders are left alone.
void cleanup_old_logs(const std::filesystem::path& folder, std::string_view prefix, unsigned days,
                      const Clock& clock = SystemClock::instance());

// ------------------------------------------------------------------------------------------
// Emission

namespace detail {
int max_verbosity();  // relaxed read of the installed filter's most detailed level
bool enabled(std::string_view target, Level level);
void submit(Level level, std::string_view target, std::string_view message, std::string_view fields);

inline void append_fields(std::string&) {}
template <class V, class... Rest>
void append_fields(std::string& out, std::string_view name, const V& value, const Rest&... rest) {
  out += ' ';
  out += name;
  out += '=';
  append_value(out, value);
  append_fields(out, rest...);
}
}  // namespace detail

inline bool would_log(Level level) { return static_cast<int>(level) <= detail::max_verbosity(); }

template <class... Fields>
void event(Level level, std::string_view target, std::string_view message, const Fields&... fields) {
  static_assert(sizeof...(Fields) % 2 == 0, "fields come as name, value pairs");
  if (!detail::enabled(target, level)) return;
  std::string rendered;
  if constexpr (sizeof...(Fields) > 0) detail::append_fields(rendered, fields...);
  detail::submit(level, target, message, rendered);
}

}  // namespace cv::log

#define CV_LOG(level, target, ...)                                                  \
  do {                                                                              \
    if (::cv::log::would_log(level)) ::cv::log::event(level, target, __VA_ARGS__);  \
  } while (0)
#define CV_LOG_ERROR(target, ...) CV_LOG(::cv::log::Level::Error, target, __VA_ARGS__)
#define CV_LOG_WARN(target, ...) CV_LOG(::cv::log::Level::Warn, target, __VA_ARGS__)
#define CV_LOG_INFO(target, ...) CV_LOG(::cv::log::Level::Info, target, __VA_ARGS__)
#define CV_LOG_DEBUG(target, ...) CV_LOG(::cv::log::Level::Debug, target, __VA_ARGS__)
#define CV_LOG_TRACE(target, ...) CV_LOG(::cv::log::Level::Trace, target, __VA_ARGS__)
