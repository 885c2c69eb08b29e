#include "proto/files.hpp"

#include <fmt/format.h>

namespace cv::proto {

std::expected<void, std::string> check_rel_path(std::string_view p) {
  if (p.empty()) return std::unexpected(std::string("empty path"));
  if (p.front() == '/' || p.front() == '\\') return std::unexpected(fmt::format("absolute path: {:?}", p));
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return std::unexpected(fmt::format("drive prefix: {:?}", p));
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view part = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (part.empty()) return std::unexpected(fmt::format("empty component: {:?}", p));
    if (part == "." || part == "..") return std::unexpected(fmt::format("relative component: {:?}", p));
    for (const char ch : part) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F) return std::unexpected(fmt::format("control character: {:?}", p));
      if (c == '\\' || c == ':') return std::unexpected(fmt::format("reserved character: {:?}", p));
    }
    if (part.back() == '.' || part.back() == ' ') {
      return std::unexpected(fmt::format("trailing dot or space: {:?}", p));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

}  // namespace cv::proto
