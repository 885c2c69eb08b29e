#include "engine/warnings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/config.hpp"

namespace cv::engine {

WarningEntry device_name_cut_warning(std::string_view kept) {
  return {std::string(kDeviceNameCut),
          fmt::format("Der Gerätename war länger als {} Zeichen und wurde auf \"{}\" gekürzt.",
                      config::kMaxDeviceNameChars, kept)};
}

bool WarningList::add(std::string_view code, std::string_view message) {
  if (has(code)) return false;
  entries_.push_back(WarningEntry{std::string(code), std::string(message)});
  return true;
}

bool WarningList::clear(std::string_view code) {
  return std::erase_if(entries_, [&](const WarningEntry& w) { return w.code == code; }) > 0;
}

bool WarningList::has(std::string_view code) const {
  return std::ranges::any_of(entries_, [&](const WarningEntry& w) { return w.code == code; });
}

}  // namespace cv::engine
