#pragma once
// Which events reach the setup log files: the logging layer's filter variable when it is set and
// every directive of it parses, else "info" for every target.
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "setup/commands.hpp"

namespace cv::setup {

log::Filter setup_file_filter(const std::optional<std::string>& env_value);
bool file_admits(const log::Filter& filter, std::string_view target, Level level);

}  // namespace cv::setup
