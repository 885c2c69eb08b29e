#include <algorithm>

#include "base/utf8.hpp"
#include "files/case_table.hpp"

namespace cv::files {
namespace {

std::u32string map_all(std::u32string_view s, std::span<const CaseMapping> table) {
  std::u32string out;
  out.reserve(s.size());
  for (const char32_t c : s) {
    auto it = std::lower_bound(table.begin(), table.end(), c, [](const CaseMapping& m, char32_t v) { return m.from < v; });
    if (it != table.end() && it->from == c) {
      out.append(it->to, it->len);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::u32string to_upper_full(std::u32string_view s) { return map_all(s, upper_case_table()); }
std::u32string to_lower_full(std::u32string_view s) { return map_all(s, lower_case_table()); }
std::string lower_utf8(std::string_view s) { return u32_to_utf8(to_lower_full(utf8_to_u32(s))); }

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence_length(s, i, bad);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      i += bad;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    if (n == 1) {
      c = b0;
    } else {
      c = b0 & (0xFF >> (n + 1));
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t c : s) append_utf8(out, c);
  return out;
}

std::size_t utf16_units(std::u32string_view s) {
  std::size_t n = 0;
  for (const char32_t c : s) n += c >= 0x10000 ? 2 : 1;
  return n;
}

}  // namespace cv::files
