// Fuzz entry for CF_HDROP blocks of other programs: every name is non-empty UTF-8, and the
// names written again as a wide block read back the same.
#include <algorithm>
#include <cstdlib>

#include "base/utf8.hpp"
#include "clipboard/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto names = cv::clipboard::parse_drop_files({data, size});
  for (auto& n : names) {
    if (n.empty() || !cv::is_valid_utf8(n)) std::abort();
    std::replace(n.begin(), n.end(), '/', '\\');
  }
  if (cv::clipboard::parse_drop_files(cv::clipboard::build_drop_files(names)) != names) std::abort();
  (void)cv::clipboard::file_list_to_uris({data, size});
  return 0;
}
