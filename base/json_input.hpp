#pragma once
// A guard every reader of outside JSON applies before parsing. nlohmann's lexer takes a NUL byte
// for the end of its input (as in a C string), so whatever follows one is never read:
// `{"a":1}`, a NUL and anything at all parse as the object alone, past every "nothing after the
// value" rule. JSON has no place for a raw NUL, not even inside a string, so text holding one is
// refused as a whole.
#include <optional>
#include <string>
#include <string_view>

namespace cv {

// "a NUL byte at line L column C" (both counted from 1, columns in bytes, as nlohmann counts)
// for the first NUL in `text`; nothing when it has none.
std::optional<std::string> json_nul_error(std::string_view text);

}  // namespace cv
