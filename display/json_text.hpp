#pragma once
// The JSON text rules of the display state files: the string escapes every writer here uses
// (base's), and a reader that refuses a key given twice (nlohmann keeps the last one silently).
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json_string.hpp"

namespace cv::display {

// One JSON value, with only whitespace around it; a key twice in one object, nesting deeper
// than 64 or bytes that are not UTF-8 are errors. The error text names what went wrong and,
// where the parser knows it, the line and column.
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

}  // namespace cv::display
