#pragma once
// The generic document tree that both readers work on: a parsed config.toml and a parsed JSON
// text are turned into it, and one set of record readers (sections.hpp) reads the model from
// it, so both forms follow the same rules.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::config {

struct Value {
  enum class Kind {
    Null,        // JSON only
    Bool,
    Integer,     // fits a signed 64-bit integer
    Unsigned,    // JSON only: above the signed 64-bit range, up to 2^64-1
    BigInteger,  // JSON only: an integer literal outside both 64-bit ranges (`text`, `number`)
    Float,       // a literal with fraction or exponent (`number`)
    String,
    DateTime,    // TOML only: kept as its TOML text form in `text`
    Array,
    Table,       // members in the order the document gives them (TOML: byte order of keys)
  };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t uinteger = 0;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // duplicates kept, the readers decide

  static Value make_bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
  }
  static Value make_int(std::int64_t i) {
    Value v;
    v.kind = Kind::Integer;
    v.integer = i;
    return v;
  }
  static Value make_float(double d) {
    Value v;
    v.kind = Kind::Float;
    v.number = d;
    return v;
  }
  static Value make_string(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
  }
  static Value make_array() {
    Value v;
    v.kind = Kind::Array;
    return v;
  }
  static Value make_table() {
    Value v;
    v.kind = Kind::Table;
    return v;
  }

  // The last member of that name, or nullptr.
  const Value* find(std::string_view key) const {
    const Value* hit = nullptr;
    for (const auto& [k, v] : members)
      if (k == key) hit = &v;
    return hit;
  }
};

}  // namespace cv::config
