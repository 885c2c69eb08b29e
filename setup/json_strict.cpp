#include "setup/json_strict.hpp"

#include <set>
#include "base/json_input.hpp"

namespace cv::setup {

namespace {

// Builds the document like nlohmann's own DOM parser, but refuses a repeated key.
class StrictSax : public nlohmann::json_sax<ojson> {
 public:
  ojson root;
  std::string error;

  bool null() override { return put(ojson(nullptr)); }
  bool boolean(bool v) override { return put(ojson(v)); }
  bool number_integer(number_integer_t v) override { return put(ojson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(ojson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(ojson(v)); }
  bool string(string_t& v) override { return put(ojson(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (!put(ojson::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      error = "duplicate field `" + k + "`";
      return false;
    }
    pending_key_ = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return put(ojson::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // nlohmann's messages start with "[json.exception.parse_error.101] parse error at ...".
    if (const auto p = error.find("] "); p != std::string::npos) error = error.substr(p + 2);
    return false;
  }

 private:
  bool put(ojson v) {
    const bool container = v.is_object() || v.is_array();
    ojson* slot = nullptr;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      slot = &stack_.back()->back();
    } else {
      (*stack_.back())[pending_key_] = std::move(v);
      slot = &(*stack_.back())[pending_key_];
    }
    if (container) stack_.push_back(slot);
    return true;
  }
  std::vector<ojson*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
};

}  // namespace

std::string json_kind(const ojson& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_float()) return "a floating-point number";
  if (v.is_number_integer() && !v.is_number_unsigned()) return "a negative integer";
  if (v.is_number()) return "an integer";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

Result<ojson> parse_strict_json(std::string_view text) {
  // nlohmann skips a UTF-8 byte order mark; these files may not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  if (auto nul = json_nul_error(text)) return fail(*nul);
  StrictSax sax;
  const bool ok = ojson::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) return fail(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

const ojson* FieldReader::find(const char* key) const {
  const auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

std::unexpected<Error> FieldReader::wrong(const char* key, const char* want) const {
  return fail("invalid type for field `" + std::string(key) + "` of " + where_ + ": " +
              json_kind(*find(key)) + ", expected " + want);
}

Result<std::string> FieldReader::text(const char* key) const {
  const ojson* v = find(key);
  if (!v) return fail("missing field `" + std::string(key) + "` in " + where_);
  if (!v->is_string()) return wrong(key, "a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> FieldReader::optional_text(const char* key) const {
  const ojson* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return wrong(key, "a string or null");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::uint64_t> FieldReader::unsigned_number(const char* key, std::uint64_t max) const {
  const ojson* v = find(key);
  if (!v) return fail("missing field `" + std::string(key) + "` in " + where_);
  if (!v->is_number_unsigned()) return wrong(key, "an unsigned integer");
  const auto n = v->get<std::uint64_t>();
  if (n > max) return fail("number out of range for field `" + std::string(key) + "` of " + where_);
  return n;
}

Result<std::optional<std::uint64_t>> FieldReader::optional_unsigned(const char* key, std::uint64_t max) const {
  if (!find(key)) return std::optional<std::uint64_t>();
  auto n = unsigned_number(key, max);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>(*n);
}

Result<bool> FieldReader::flag(const char* key, bool if_missing) const {
  const ojson* v = find(key);
  if (!v) return if_missing;
  if (!v->is_boolean()) return wrong(key, "a boolean");
  return v->get<bool>();
}

Result<std::vector<std::string>> FieldReader::text_list(const char* key) const {
  const ojson* v = find(key);
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) return wrong(key, "an array of strings");
  for (const auto& e : *v) {
    if (!e.is_string()) return fail("invalid type in field `" + std::string(key) + "` of " + where_ + ": " + json_kind(e) + ", expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace cv::setup
