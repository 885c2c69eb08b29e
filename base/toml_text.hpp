#pragma once
// A screen of TOML text before it reaches the parser. TOML allows characters beyond ASCII only
// in strings and comments. toml++ 3.3 reaches undefined behaviour on some of them (it asks a
// table of blanks that has holes) wherever it asks whether a character is a blank: in code, in
// a bare value it scans up to its end, and after a backslash in a multi-line string. Our readers
// refuse such a character themselves first.
#include <cstddef>
#include <optional>
#include <string_view>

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

}  // namespace cv
