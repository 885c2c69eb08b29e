#pragma once
// Small text rules of the setup tool: quoting for messages and command lines, tool exit codes,
// Windows paths as strings, hardware ids, thumbprints and the tools' output formats.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace cv::setup {

std::string trim(std::string_view s);
using ::cv::ascii_iequal;
std::string ascii_lower(std::string_view s);

// A name shown in messages: between double quotes, with escapes for quotes, backslashes and
// control characters.
std::string quoted_form(std::string_view s);

// One argument as the Windows command-line splitter reads it back.
std::string quote_argument(std::string_view arg);

// "exit code: 1", or "exit code: 0xc0000005" when the top bit is set.
std::string exit_code_text(std::uint32_t code);

// A Win32 error code as an HRESULT; zero and the SetupAPI codes stay as they are.
std::uint32_t hresult_from_win32(std::uint32_t code);

// Windows paths as text.
std::string strip_verbatim_prefix(std::string_view path);
std::string win_join(std::string_view a, std::string_view b);
std::optional<std::string> win_parent(std::string_view path);
std::string win_file_name(std::string_view path);
bool win_is_absolute(std::string_view path);

// Two hardware ids name the same device when, trimmed, they are equal ignoring ASCII case.
bool hwid_match(std::string_view a, std::string_view b);

// Thumbprints: hexadecimal digits only, lower case.
std::string normalize_thumbprint(std::string_view text);
// The hash line of "certutil -hashfile" output, normalised.
std::optional<std::string> certutil_hash(std::string_view output);

// The value of "reg query ... /v SoftwareSASGeneration" output.
std::optional<std::uint32_t> reg_query_value(std::string_view output, std::string_view value_name);

// Tool output decoded as UTF-8 with invalid sequences replaced.
std::string tool_text(std::string_view bytes);

// REG_MULTI_SZ bytes as strings.
std::vector<std::string> multi_sz_strings(std::string_view bytes);

// UTF-16 units (little or big endian) as UTF-8, invalid units replaced by U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_units_to_utf8(std::u16string_view units);

}  // namespace cv::setup
