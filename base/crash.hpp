#pragma once
// The crash hook: when a thread fails fatally, a report "crash-<seconds>.txt" is written into
// the log folder, then the handler that was installed before runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace cv::log {

// What failed: where, and the failure's text (empty when it carries none).
struct FailureInfo {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string_view message;
};

// Whole seconds since 1970-01-01 UTC; 0 for a clock that reads earlier.
std::int64_t crash_seconds(std::chrono::system_clock::time_point t);

// "crash-<seconds>.txt"
std::string crash_report_file_name(std::int64_t seconds);

// The report up to and including the empty line after the failure; the stack trace and a
// final line feed follow it in the file.
std::string crash_report_head(std::string_view version, std::int64_t seconds, const FailureInfo& failure);

// Installs the process-wide hook for fatal errors (fatal signals and std::terminate here).
// Later calls only change the folder.
void install_panic_hook(const std::filesystem::path& log_folder);

// For a failure that a task runner contains so that the process goes on: writes the report
// (when the hook is installed) and prints the failure on standard error, then returns.
void report_failure(std::string_view message, std::source_location where = std::source_location::current());

namespace detail {
// Writes one complete report for `failure` at `seconds` into `folder`, with the calling
// thread's stack. Uses only async-signal-safe calls once `prepare_stack_capture` has run.
void write_crash_report(const char* folder, std::int64_t seconds, const FailureInfo& failure);
void prepare_stack_capture();
}  // namespace detail

}  // namespace cv::log
