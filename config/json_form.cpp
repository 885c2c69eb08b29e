#include "config/json_form.hpp"

#include "config/field_table.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include "base/json_input.hpp"

namespace cv::config {
using json = nlohmann::json;

// ---- strict reading --------------------------------------------------------------------

namespace {
class TreeBuilder final : public nlohmann::json_sax<json> {
public:
  explicit TreeBuilder(size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override { return put(Value::make_bool(b)); }
  bool number_integer(number_integer_t v) override { return put(Value::make_int(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return put(Value::make_int(static_cast<std::int64_t>(v)));
    Value x;
    x.kind = Value::Kind::Unsigned;
    x.uinteger = v;
    return put(std::move(x));
  }
  bool number_float(number_float_t v, const string_t& raw) override {
    Value x = Value::make_float(v);
    // An integer literal too large for 64 bits reaches us as a float; it is still an integer.
    if (raw.find_first_of(".eE") == string_t::npos) {
      x.kind = Value::Kind::BigInteger;
      x.text = raw;
    }
    return put(std::move(x));
  }
  bool string(string_t& s) override { return put(Value::make_string(std::move(s))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::make_table()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::make_array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error_) error_ = ReadError{ex.what(), {}};
    return false;
  }

  ReadResult<Value> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    if (!done_) return std::unexpected(ReadError{"incomplete JSON document", {}});
    return std::move(root_);
  }

private:
  bool fail(std::string msg) {
    if (!error_) error_ = ReadError{std::move(msg), {}};
    return false;
  }
  // Places a finished value into the open container, or makes it the document.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
      return &top.items.back();
    }
    top.members.emplace_back(std::move(key_), std::move(v));
    return &top.members.back().second;
  }
  bool put(Value v) {
    place(std::move(v));
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool open(Value v) {
    if (stack_.size() >= max_depth_) return fail(fmt::format("JSON nesting deeper than {} levels", max_depth_));
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  size_t max_depth_;
  Value root_;
  // Pointers stay valid: a container is only appended to while it is the innermost open one,
  // and the children of an outer container do not move while an inner one is open.
  std::vector<Value*> stack_;
  std::string key_;
  bool done_ = false;
  std::optional<ReadError> error_;
};
}  // namespace

ReadResult<Value> parse_json_strict(std::string_view text, size_t max_depth) {
  if (auto nul = json_nul_error(text)) return std::unexpected(ReadError{*nul, {}});
  TreeBuilder b(max_depth);
  try {
    json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(ReadError{e.what(), {}});
  }
  return std::move(b).result();
}

json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.boolean;
    case Value::Kind::Integer: return v.integer;
    case Value::Kind::Unsigned: return v.uinteger;
    case Value::Kind::BigInteger:
    case Value::Kind::Float: return v.number;
    case Value::Kind::String:
    case Value::Kind::DateTime: return v.text;
    case Value::Kind::Array: {
      json a = json::array();
      for (const auto& item : v.items) a.push_back(to_nlohmann(item));
      return a;
    }
    case Value::Kind::Table: {
      json o = json::object();
      for (const auto& [k, m] : v.members) o[k] = to_nlohmann(m);
      return o;
    }
  }
  return nullptr;
}

Value from_nlohmann(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return Value{};
    case json::value_t::boolean: return Value::make_bool(j.get<bool>());
    case json::value_t::number_integer: return Value::make_int(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value::make_int(static_cast<std::int64_t>(u));
      Value v;
      v.kind = Value::Kind::Unsigned;
      v.uinteger = u;
      return v;
    }
    case json::value_t::number_float: return Value::make_float(j.get<double>());
    case json::value_t::string: return Value::make_string(j.get<std::string>());
    case json::value_t::array:
    case json::value_t::binary: {
      Value v = Value::make_array();
      if (j.is_array())
        for (const auto& item : j) v.items.push_back(from_nlohmann(item));
      return v;
    }
    case json::value_t::object: {
      Value v = Value::make_table();
      for (const auto& [k, m] : j.items()) v.members.emplace_back(k, from_nlohmann(m));
      return v;
    }
  }
  return Value{};
}

namespace {
// The UI sends every record as an object. The positional array form that config.toml allows
// is refused here: `[]` or `[1]` in place of the configuration (or of a section) would reset
// every setting it stands for, onboarding included, and no client means that.
std::expected<void, ReadError> records_are_objects(const Value& v, const RecordTable& t) {
  if (v.kind != Value::Kind::Table) return std::unexpected(ReadError::invalid_type(v, t.expected));
  for (const auto& [key, member] : v.members) {
    for (const auto& f : t.fields) {
      if (f.name != key || f.sub_table == nullptr) continue;
      if (f.shape == FieldDesc::Shape::TableList) {
        if (member.kind != Value::Kind::Array) break;  // the reader names that fault
        for (const auto& item : member.items) {
          if (auto r = records_are_objects(item, f.sub_table()); !r) return std::unexpected(std::move(r.error()).in(key));
        }
      } else if (auto r = records_are_objects(member, f.sub_table()); !r) {
        return std::unexpected(std::move(r.error()).in(key));
      }
      break;
    }
  }
  return {};
}
}  // namespace

ReadResult<Config> deserialize_config_json(const json& j) { return deserialize_config_json(from_nlohmann(j)); }

ReadResult<Config> deserialize_config_json(const Value& v) {
  if (auto r = records_are_objects(v, record_table<Config>()); !r) return std::unexpected(std::move(r.error()));
  return deserialize_config_value(v);
}

ReadResult<Config> deserialize_config_json_text(std::string_view text) {
  auto tree = parse_json_strict(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return deserialize_config_json(*tree);
}

// ---- writing ----------------------------------------------------------------------------
// Each section writer inserts its section's object; all of them walk the record tables.

namespace {
template <class R>
void insert_section(json& root, std::string_view key, const R& rec) {
  root[std::string(key)] = record_to_json(record_table<R>(), &rec);
}
}  // namespace

void clipboard_config_to_value(json& root, const ClipboardConfig& c) { insert_section(root, "clipboard", c); }
void files_config_to_value(json& root, const FilesConfig& c) { insert_section(root, "files", c); }
void audio_config_to_value(json& root, const AudioConfig& c) { insert_section(root, "audio", c); }
void camera_config_to_value(json& root, const CameraConfig& c) { insert_section(root, "camera", c); }
void focus_config_to_value(json& root, const FocusConfig& c) { insert_section(root, "focus", c); }
void layout_config_to_value(json& root, const LayoutConfig& c) { insert_section(root, "layout", c); }
void update_config_to_value(json& root, const UpdateConfig& c) { insert_section(root, "update", c); }

json config_to_json(const Config& c) { return record_to_json(record_table<Config>(), &c); }

}  // namespace cv::config
