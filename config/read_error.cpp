#include "config/read_error.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace cv::config {

std::string ReadError::display() const {
  if (keys.empty()) return message;
  std::string path;
  for (const auto& k : keys) {
    if (!path.empty()) path += '.';
    path += k;
  }
  return fmt::format("{}\nin `{}`\n", message, path);
}

ReadError&& ReadError::in(std::string key) && {
  keys.insert(keys.begin(), std::move(key));
  return std::move(*this);
}

ReadError ReadError::invalid_type(const Value& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_found(found), expected), {}};
}
ReadError ReadError::invalid_value(const Value& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe_found(found), expected), {}};
}
ReadError ReadError::invalid_length(size_t n, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", n, expected), {}};
}
// The missing key ends the path, so the path names the place where it was expected.
ReadError ReadError::missing_field(std::string_view key) {
  return {fmt::format("missing field `{}`", key), {std::string(key)}};
}
ReadError ReadError::duplicate_field(std::string_view key) {
  return {fmt::format("duplicate field `{}`", key), {}};
}

namespace {
}  // namespace

std::string describe_found(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Integer: return fmt::format("integer `{}`", v.integer);
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", v.uinteger);
    case Value::Kind::BigInteger: return fmt::format("integer `{}`", v.text);
    case Value::Kind::Float: return fmt::format("floating point `{}`", plain_float_text(v.number));
    case Value::Kind::String:
    case Value::Kind::DateTime: return "string " + cv::debug_quoted(v.text);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Table: return "map";
  }
  return "value";
}

std::string plain_float_text(double d) {
  if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation without a precision gives the shortest digits that round-trip.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace cv::config
