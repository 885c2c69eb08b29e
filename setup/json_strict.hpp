#pragma once
// JSON of the setup tool's own files, read strictly: a key given twice is an error, as is a
// byte order mark or anything but white space after the value. The typed readers on top name
// the field that is missing, repeated or of the wrong kind.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "setup/error.hpp"

namespace cv::setup {

using ojson = nlohmann::ordered_json;

// The parsed document, or the parser's message (with line and column for syntax errors).
Result<ojson> parse_strict_json(std::string_view text);

// Field readers over one object; each error message names the field.
class FieldReader {
 public:
  FieldReader(const ojson& object, std::string where) : obj_(object), where_(std::move(where)) {}
  const ojson* find(const char* key) const;
  Result<std::string> text(const char* key) const;
  Result<std::optional<std::string>> optional_text(const char* key) const;  // missing or null: none
  Result<std::uint64_t> unsigned_number(const char* key, std::uint64_t max) const;
  Result<std::optional<std::uint64_t>> optional_unsigned(const char* key, std::uint64_t max) const;
  Result<bool> flag(const char* key, bool if_missing) const;
  Result<std::vector<std::string>> text_list(const char* key) const;  // missing: empty

 private:
  std::unexpected<Error> wrong(const char* key, const char* want) const;
  const ojson& obj_;
  std::string where_;
};

std::string json_kind(const ojson& v);

}  // namespace cv::setup
