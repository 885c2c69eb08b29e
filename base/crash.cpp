#include "base/crash.hpp"

#include "base/version.hpp"

#include <fmt/format.h>

namespace cv::log {

std::int64_t crash_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::string crash_report_file_name(std::int64_t seconds) { return fmt::format("crash-{}.txt", seconds); }

std::string crash_report_head(std::string_view version, std::int64_t seconds, const FailureInfo& f) {
  std::string out = fmt::format("Corvane crash report\nversion: {}\ntime(unix): {}\npanicked at {}:{}:{}", version,
                                seconds, f.file, f.line, f.column);
  if (!f.message.empty()) {
    out += ":\n";
    out += f.message;
  }
  out += "\n\n";
  return out;
}

}  // namespace cv::log
