#pragma once
// A screen of TOML text before it reaches the parser. TOML allows characters beyond ASCII only
// in strings and comments. toml++ 3.3 reaches undefined behaviour on some of them (it asks a
// table of blanks that has holes) wherever it asks whether a character is a blank: in code, in
// a bare value it scans up to its end, and after a backslash in a multi-line string. Our readers
// refuse such a character themselves first.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

struct TomlTextFault {
  std::size_t line = 1;    // from 1
  std::size_t column = 1;  // in characters, from 1
  std::string_view what;   // why the character is refused
};

inline constexpr std::string_view kNonAsciiOutsideStrings = "a character beyond ASCII outside a string or comment";
inline constexpr std::string_view kNonAsciiAfterBackslash =
    "a character beyond ASCII after a backslash in a multi-line string";

// The first character beyond ASCII of valid UTF-8 `text` that stands where toml++ cannot be
// given it; none when there is no such character.
std::optional<TomlTextFault> find_non_ascii_outside_toml_strings(std::string_view text);

// A place in a TOML text as toml++ counts it: lines and columns (in characters) from 1.
struct TomlPlace {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  auto operator<=>(const TomlPlace&) const = default;
};

// A text with the bytes that are no UTF-8 replaced, and where they were.
struct TomlUtf8Repair {
  std::string text;                  // valid UTF-8
  std::vector<TomlPlace> replaced;   // each U+FFFD put in, in text order, as places in `text`
  // Whether one of the replacements lies within [begin, end): in a string or key toml++ read there.
  bool within(TomlPlace begin, TomlPlace end) const;
};

// An older Windows editor saves a text in its code page: a name or a comment with "ä" is then
// one byte that is no UTF-8. Each such sequence (each maximal invalid subpart) becomes one
// U+FFFD, so that the file can be read; the caller judges by the places what the bytes cost.
// Nothing is replaced in a text that is UTF-8 already.
TomlUtf8Repair repair_toml_utf8(std::string_view text);

}  // namespace cv
