#pragma once
// UTF-8 rules shared by the wire, the configuration, the peer store and the UI lines: strict
// UTF-8 (no overlong forms, no surrogates U+D800..U+DFFF, nothing above U+10FFFF), since a
// string that breaks them makes the reader on the other side refuse the whole record.
#include <cstddef>
#include <string>
#include <string_view>

namespace cv {

// Length of the well-formed sequence starting at text[i], or 0 when there is none; `bad` is
// then the length of the maximal invalid subpart there (at least 1).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::size_t& bad);

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart,
// as the Unicode standard recommends).
std::string to_valid_utf8(std::string_view bytes);

// The last at most `max_bytes` bytes of `text`, starting on a character boundary (continuation
// bytes at the cut are dropped), so a cut tail of valid text stays valid.
std::string_view utf8_tail(std::string_view text, std::size_t max_bytes);

// The first at most `max_bytes` bytes of `text`, ending on a character boundary.
std::string_view utf8_head(std::string_view text, std::size_t max_bytes);

// The first at most `max_chars` characters of `text` (a byte that starts no valid sequence
// counts as one character).
std::string_view utf8_head_chars(std::string_view text, std::size_t max_chars);

// Whether `text` holds a control character: C0 (U+0000 to U+001F), DEL or C1 (U+0080 to
// U+009F). No path, address or name has one; a NUL would cut a Windows path short.
bool has_control_char(std::string_view text);

// The text without a leading UTF-8 byte order mark, which Windows editors put in front of
// "UTF-8 with BOM" files. Read past, never written.
inline std::string_view without_utf8_bom(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// UTF-16 code units (Windows names, clipboard text, tool output) as UTF-8; a surrogate without
// its partner becomes U+FFFD, so the result is always valid.
std::string utf16_to_utf8(std::u16string_view units);

}  // namespace cv
