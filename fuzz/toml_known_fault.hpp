#pragma once
// toml++ 3.3.0 reaches a __builtin_unreachable() when it asks whether a character outside a
// string is a blank (is_non_ascii_horizontal_whitespace) for three ranges of characters:
// U+00A1..U+0499, U+2C5E..U+3057 (U+3000 excepted) and U+FB26..U+FEFE. Debian's build of the
// library happens to answer "no", so such a file is refused as a syntax error (the readers'
// tests hold this), but the fuzz build's copy of the parser does whatever the compiler made of
// it. Inputs holding such a character are left out so the fuzzing goes on past this one fault.
#include <cstddef>
#include <string_view>

inline bool has_char_of_toml_fault(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto cont = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned c = 0;
    if ((byte(i) & 0xE0) == 0xC0 && cont(i + 1)) {
      c = (byte(i) & 0x1Fu) << 6 | (byte(i + 1) & 0x3Fu);
    } else if ((byte(i) & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      c = (byte(i) & 0x0Fu) << 12 | (byte(i + 1) & 0x3Fu) << 6 | (byte(i + 2) & 0x3Fu);
    } else {
      continue;
    }
    if ((c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) || (c >= 0xFB26 && c <= 0xFEFE))
      return true;
  }
  return false;
}
