#pragma once
// Small text helpers shared by the printable (debug) forms of records.
#include <string>
#include <string_view>

namespace cv {

// A string in double quotes with quotes, backslashes and control characters escaped
// ("a\"b\n\u{1}"), the form our logs and debug printers use for text fields.
std::string debug_quoted(std::string_view s);

// Appends one byte below 0x80 in that escaped form (bytes from 0x80 on are the caller's).
void append_escaped_ascii(std::string& out, unsigned char c);

}  // namespace cv
