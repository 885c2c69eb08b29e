#pragma once
// Full Unicode case mappings (one code point to up to three), from a generated table pinned
// to one Unicode version, so that names compare alike on every machine and in every build.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cv::files {

struct CaseMapping {
  char32_t from;
  std::uint8_t len;
  char32_t to[3];
};

// Sorted by `from`; only the code points whose mapping differs from themselves.
std::span<const CaseMapping> upper_case_table();
std::span<const CaseMapping> lower_case_table();
std::string_view case_table_unicode_version();

std::u32string to_upper_full(std::u32string_view s);
std::u32string to_lower_full(std::u32string_view s);
// The same on UTF-8 text: the form under which names equal but for case compare equal.
std::string lower_utf8(std::string_view s);

// UTF-8 (assumed valid; a bad byte reads as U+FFFD) to code points and back.
std::u32string utf8_to_u32(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);
// The length in UTF-16 code units.
std::size_t utf16_units(std::u32string_view s);

}  // namespace cv::files
