#pragma once
// The JSON text rules of the display state files: the string escapes every writer here uses,
// and a reader that refuses a key given twice (nlohmann keeps the last one silently).
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace cv::display {

// Appends `text` as a JSON string: quotation mark and reverse solidus escaped, \b \f \n \r \t,
// every other character below 0x20 as \u00xx, everything else unchanged.
void append_json_string(std::string& out, std::string_view text);

// One JSON value, with only whitespace around it; a key twice in one object, nesting deeper
// than 64 or bytes that are not UTF-8 are errors. The error text names what went wrong and,
// where the parser knows it, the line and column.
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

}  // namespace cv::display
