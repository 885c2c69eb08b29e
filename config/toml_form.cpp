#include "config/toml_form.hpp"

#include "config/field_table.hpp"
#include "config/read_error.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <limits>
#include <sstream>

namespace cv::config {

// ---- reading ---------------------------------------------------------------------------

namespace {
template <class T>
std::string text_of(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}
}  // namespace

Value toml_to_value(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: {
      Value v = Value::make_table();
      for (const auto& [k, child] : *n.as_table()) v.members.emplace_back(std::string(k.str()), toml_to_value(child));
      return v;
    }
    case toml::node_type::array: {
      Value v = Value::make_array();
      for (const auto& child : *n.as_array()) v.items.push_back(toml_to_value(child));
      return v;
    }
    case toml::node_type::string: return Value::make_string(std::string(n.as_string()->get()));
    case toml::node_type::integer: return Value::make_int(n.as_integer()->get());
    case toml::node_type::floating_point: return Value::make_float(n.as_floating_point()->get());
    case toml::node_type::boolean: return Value::make_bool(n.as_boolean()->get());
    case toml::node_type::date: {
      Value v = Value::make_string(text_of(n.as_date()->get()));
      v.kind = Value::Kind::DateTime;
      return v;
    }
    case toml::node_type::time: {
      Value v = Value::make_string(text_of(n.as_time()->get()));
      v.kind = Value::Kind::DateTime;
      return v;
    }
    case toml::node_type::date_time: {
      Value v = Value::make_string(text_of(n.as_date_time()->get()));
      v.kind = Value::Kind::DateTime;
      return v;
    }
    case toml::node_type::none: break;
  }
  return Value{};
}

ReadResult<Config> deserialize_config_toml(const toml::table& root) {
  return deserialize_config_value(toml_to_value(root));
}

// ---- writing ---------------------------------------------------------------------------

namespace {
bool is_control(unsigned char u) { return u < 0x20 || u == 0x7F; }

bool literal_fits(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return false;
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (is_control(u) && ch != '\t' && ch != '\n') return false;
  }
  if (s.find("'''") != std::string_view::npos) return false;
  return s.back() != '\'';
}

std::string basic_escaped(std::string_view s, bool keep_line_feeds) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += keep_line_feeds ? "\n" : "\\n"; break;
      default:
        if (is_control(u))
          out += fmt::format("\\u{:04X}", u);
        else
          out += ch;
    }
  }
  return out;
}

bool bare_key_ok(std::string_view k) {
  if (k.empty()) return false;
  for (char ch : k) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '-';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::string toml_string_literal(std::string_view s) {
  const bool multiline = s.find('\n') != std::string_view::npos;
  if (literal_fits(s)) {
    if (multiline) return fmt::format("'''\n{}'''", s);
    if (s.find('\'') != std::string_view::npos) return fmt::format("'''{}'''", s);
    return fmt::format("'{}'", s);
  }
  if (multiline) return fmt::format("\"\"\"\n{}\"\"\"", basic_escaped(s, true));
  return fmt::format("\"{}\"", basic_escaped(s, false));
}

std::string toml_key(std::string_view key) {
  if (bare_key_ok(key)) return std::string(key);
  return fmt::format("\"{}\"", basic_escaped(key, false));
}

std::string toml_float(double d) { return plain_float_text(d); }

std::expected<std::string, std::string> serialize_config_toml(const Config& c) {
  TomlWriter w;
  write_record_toml(w, "", record_table<Config>(), &c);
  return std::move(w).take();
}

}  // namespace cv::config
