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
  return {fmt::format("invalid type: {}, expected {}", describe_found(found), expected), {}, Kind::InvalidType,
          std::string(expected)};
}
ReadError ReadError::invalid_value(const Value& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe_found(found), expected), {}, Kind::InvalidValue,
          std::string(expected)};
}
ReadError ReadError::invalid_length(size_t n, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", n, expected), {}, Kind::InvalidLength, std::string(expected)};
}
// The missing key ends the path, so the path names the place where it was expected.
ReadError ReadError::missing_field(std::string_view key) {
  return {fmt::format("missing field `{}`", key), {std::string(key)}, Kind::MissingField, {}};
}
ReadError ReadError::duplicate_field(std::string_view key) {
  return {fmt::format("duplicate field `{}`", key), {}, Kind::DuplicateField, std::string(key)};
}

namespace {
// What a setting must be, as the refusal says it.
std::string wanted_text(std::string_view expected) {
  if (expected == "a string") return "ein Text";
  if (expected == "a boolean") return "true oder false";
  if (expected == "u16") return "eine ganze Zahl von 0 bis 65535";
  if (expected == "u32") return "eine ganze Zahl von 0 bis 4294967295";
  if (expected == "u64") return "eine ganze Zahl von 0 bis 9223372036854775807";
  if (expected == "i32") return "eine ganze Zahl von -2147483648 bis 2147483647";
  if (expected == "f32") return "eine Zahl";
  if (expected == "a sequence") return "eine Liste";
  if (expected == "a map" || expected.starts_with("struct ")) return "ein Objekt";
  return std::string(expected);
}

// A key path in a message: a client may have sent a megabyte of hotkey action name.
std::string shown_key(std::string_view key) {
  constexpr std::size_t kShown = 64;
  if (key.size() <= kShown) return std::string(key);
  std::size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) --end;
  return std::string(key.substr(0, end)) + "…";
}
}  // namespace

std::string ReadError::refusal_text() const {
  std::string path;
  for (const auto& k : keys) {
    if (!path.empty()) path += '.';
    path += shown_key(k);
  }
  if (kind == Kind::DuplicateField) {
    const std::string key = path.empty() ? shown_key(expected) : path + "." + shown_key(expected);
    return fmt::format("Die Einstellung „{}“ ist zweimal angegeben", key);
  }
  if (path.empty()) {
    if (kind == Kind::InvalidType) return fmt::format("Die Einstellungen müssen {} sein", wanted_text(expected));
    return fmt::format("Die Einstellungen sind nicht lesbar: {}", message);
  }
  switch (kind) {
    case Kind::InvalidType: return fmt::format("Die Einstellung „{}“ muss {} sein", path, wanted_text(expected));
    case Kind::InvalidValue:
      return fmt::format("Die Einstellung „{}“ hat einen ungültigen Wert (erlaubt ist {})", path, wanted_text(expected));
    case Kind::InvalidLength: return fmt::format("Die Einstellung „{}“ hat zu viele oder zu wenige Werte", path);
    case Kind::MissingField: return fmt::format("Die Einstellung „{}“ fehlt", path);
    default: return fmt::format("Die Einstellung „{}“ ist nicht lesbar: {}", path, message);
  }
}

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
