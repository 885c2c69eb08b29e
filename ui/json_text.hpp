#pragma once
// Compact JSON text as the UI pipe carries it: the escapes, the number forms and the way a
// value that could not be read is named in a reader's message.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_string.hpp"

namespace cv::ui {

// The shortest decimal text that reads back to the same single-precision value, always with a
// decimal point or an exponent ("0.1", "48.0", "1e+20"). Non-finite values give "null".
void append_json_f32(std::string& out, float value);

// The same for a double: "0.10000000149011612", "128.0".
std::string shortest_f64(double value);

// Compact text of a generic value: object keys in the order the value holds them, floats in
// their shortest double form, non-finite numbers as null, invalid UTF-8 replaced.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace cv::ui
