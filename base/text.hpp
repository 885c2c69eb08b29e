#pragma once
// Small text helpers shared by the printable (debug) forms of records.
#include <string>
#include <string_view>

namespace cv {

// A string in double quotes with quotes, backslashes and control characters escaped
// ("a\"b\n\u{1}"), the form our logs and debug printers use for text fields.
std::string debug_quoted(std::string_view s);

}  // namespace cv
