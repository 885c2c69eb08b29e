#pragma once
// toml++ 3.3.0 reaches a __builtin_unreachable() when it asks whether a character from U+00A1
// to U+03F9 outside a string is a blank (is_non_ascii_horizontal_whitespace). Debian's build of
// the library happens to answer "no", so such a file is refused as a syntax error (the readers'
// tests hold this), but the fuzz build's copy of the parser does whatever the compiler made of
// it. Inputs holding such a character are left out so the fuzzing goes on past this one fault.
#include <cstddef>
#include <string_view>

inline bool has_char_of_toml_fault(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if ((next & 0xC0) != 0x80 || lead < 0xC2 || lead > 0xCF) continue;
    const unsigned c = (lead & 0x1Fu) << 6 | (next & 0x3Fu);
    if (c >= 0xA1 && c <= 0x3F9) return true;
  }
  return false;
}
