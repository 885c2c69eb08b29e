// Fuzz entry for "HTML Format" data of other programs: what is read is valid UTF-8, and a
// document that carries both markers is kept as it is by the other machine's rendering.
#include <cstdlib>

#include "base/utf8.hpp"
#include "clipboard/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto html = cv::clipboard::read_cf_html({data, size});
  if (!html) return 0;
  if (!cv::is_valid_utf8(*html)) std::abort();
  // What we write reads back. A document that itself begins with header-like lines is read by
  // those lines again (a later key replaces an earlier one), so only one that begins with markup
  // is held to it.
  if (!html->starts_with('<')) return 0;
  const auto block = cv::clipboard::build_cf_html({reinterpret_cast<const std::uint8_t*>(html->data()), html->size()});
  auto again = cv::clipboard::read_cf_html(block);
  if (!again) std::abort();
  if (html->find("<!--StartFragment-->") != std::string::npos && html->find("<!--EndFragment-->") != std::string::npos &&
      *again != html->substr(0, html->find_last_not_of('\0') + 1)) {  // trailing NULs end the block
    std::abort();
  }
  return 0;
}
