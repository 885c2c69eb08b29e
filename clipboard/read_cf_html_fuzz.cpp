// Fuzz entry for "HTML Format" data of other programs: what is read is valid UTF-8, and once it
// carries both markers the other machine's rendering keeps it as it is.
#include <cstdlib>

#include "base/utf8.hpp"
#include "clipboard/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto html = cv::clipboard::read_cf_html({data, size});
  if (!html) return 0;
  if (!cv::is_valid_utf8(*html)) std::abort();
  const auto block = cv::clipboard::build_cf_html({reinterpret_cast<const std::uint8_t*>(html->data()), html->size()});
  auto again = cv::clipboard::read_cf_html(block);
  if (!again) std::abort();
  if (html->find("<!--StartFragment-->") != std::string::npos && html->find("<!--EndFragment-->") != std::string::npos &&
      *again != *html) {
    std::abort();
  }
  return 0;
}
