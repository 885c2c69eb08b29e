#pragma once
// Small text helpers: the printable (debug) forms of records, and names compared as Windows does.
#include <string>
#include <string_view>

namespace cv {

// A string in double quotes with quotes, backslashes and control characters escaped
// ("a\"b\n\u{1}"), the form our logs and debug printers use for text fields.
std::string debug_quoted(std::string_view s);

// Appends one byte below 0x80 in that escaped form (bytes from 0x80 on are the caller's).
void append_escaped_ascii(std::string& out, unsigned char c);

// Equal but for the case of ASCII letters, as Windows compares file, desktop, image and device
// names.
bool ascii_iequal(std::string_view a, std::string_view b);

// A string SID that may be put into a security descriptor's text as it is: 5 to 124 bytes,
// "S-1-", then groups of ASCII digits separated by single dashes (nothing that could add an
// entry of its own). Inline: the camera DLL's core uses it without the base library.
inline bool is_plain_sid(std::string_view sid) {
  if (sid.size() < 5 || sid.size() > 124 || !sid.starts_with("S-1-")) return false;
  std::string_view rest = sid.substr(4);
  for (;;) {
    const auto dash = rest.find('-');
    const auto group = rest.substr(0, dash);
    if (group.empty()) return false;
    for (const char c : group) {
      if (c < '0' || c > '9') return false;
    }
    if (dash == std::string_view::npos) return true;
    rest = rest.substr(dash + 1);
  }
}

}  // namespace cv
