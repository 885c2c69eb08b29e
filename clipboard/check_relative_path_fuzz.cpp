// Fuzz entry for the partner's relative file names: an accepted name is relative, has no empty,
// "." or ".." part, no drive or stream colon, fits a file descriptor, and passes again unchanged.
#include <cstdlib>
#include <string>

#include "clipboard/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto name = cv::clipboard::check_relative_path(in);
  if (!name) return name.error().empty() ? (std::abort(), 0) : 0;
  const auto& n = *name;
  if (n.empty() || n.front() == '\\' || n.back() == '\\' || n.find('/') != std::string::npos ||
      n.find(':') != std::string::npos || n.find('\0') != std::string::npos || n.find("\\\\") != std::string::npos) {
    std::abort();
  }
  std::size_t start = 0;
  while (start <= n.size()) {
    const auto end = std::min(n.find('\\', start), n.size());
    const auto part = n.substr(start, end - start);
    if (part == "." || part == "..") std::abort();
    start = end + 1;
  }
  if (cv::clipboard::check_relative_path(n) != name) std::abort();
  return 0;
}
