#include "setup/file_filter.hpp"

namespace cv::setup {

log::Filter setup_file_filter(const std::optional<std::string>& env_value) {
  if (env_value && !env_value->empty()) {
    auto p = log::Filter::parse(*env_value);
    if (p.rejected.empty()) return std::move(p.filter);
  }
  return log::Filter::parse("info").filter;
}

bool file_admits(const log::Filter& filter, std::string_view target, Level level) {
  log::Level l = log::Level::Info;
  switch (level) {
    case Level::Trace: l = log::Level::Trace; break;
    case Level::Debug: l = log::Level::Debug; break;
    case Level::Info: l = log::Level::Info; break;
    case Level::Warn: l = log::Level::Warn; break;
    case Level::Error: l = log::Level::Error; break;
  }
  return filter.enabled(target, l);
}

}  // namespace cv::setup
