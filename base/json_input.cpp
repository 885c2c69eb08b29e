#include "base/json_input.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace cv {

std::optional<std::string> json_nul_error(std::string_view text) {
  const auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, at);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto last_break = before.rfind('\n');
  const auto column = last_break == std::string_view::npos ? at + 1 : at - last_break;
  return fmt::format("a NUL byte at line {} column {}", line, column);
}

}  // namespace cv
