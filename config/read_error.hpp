#pragma once
// The reading error of both config forms (and of the other settings files that share its
// messages): a message such as "invalid type: string \"x\", expected u32" and the key path
// from the top of the document down to the value that failed.
#include "config/value.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace cv::config {

struct ReadError {
  enum class Kind { Other, InvalidType, InvalidValue, InvalidLength, MissingField, DuplicateField };
  std::string message;
  std::vector<std::string> keys;  // outermost first
  Kind kind = Kind::Other;
  // InvalidType and InvalidValue: the expected text ("a string", "u16", "struct FilesConfig");
  // DuplicateField: the repeated key.
  std::string expected;

  // The message, and when there is a key path, a line feed, "in `a.b`" and a line feed.
  std::string display() const;

  ReadError&& in(std::string key) &&;  // puts `key` in front of the path

  // The refusal the user reads when set_config carries the error: German, naming the setting
  // ("Die Einstellung „files.target_dir“ muss ein Text sein").
  std::string refusal_text() const;

  static ReadError invalid_type(const Value& found, std::string_view expected);
  static ReadError invalid_value(const Value& found, std::string_view expected);
  static ReadError invalid_length(size_t n, std::string_view expected);
  static ReadError missing_field(std::string_view key);
  static ReadError duplicate_field(std::string_view key);
};

// How a rejected value is named in messages: "boolean `true`", "integer `5`",
// "floating point `2.0`", "string \"text\"", "sequence", "map", "null".
std::string describe_found(const Value& v);

// A double written with the shortest digits that read back as the same double, never in
// exponent form, with ".0" on whole numbers; "nan", "inf" and "-inf" otherwise (TOML spelling).
std::string plain_float_text(double d);

}  // namespace cv::config
