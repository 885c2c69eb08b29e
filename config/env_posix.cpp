#include "config/config.hpp"
#include "base/utf8.hpp"

#include <cstdlib>

namespace cv::config {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
  };
}

}  // namespace cv::config
