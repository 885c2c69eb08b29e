#pragma once
// Field tables of the UI records and the three things done with each record: writing its line
// form (keys in table order, straight from the fields), building its value form (a generic
// JSON value, whose objects sort their keys) and reading it back from a JSON value.
//
// Internal to ui: the public headers declare the records and the functions on them.
#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "ui/json_text.hpp"

namespace cv::ui::io {

// How the refusals of a setting begin: the user reads them, in German, through to their end.
inline constexpr std::string_view kSettingRefusal = "Die Einstellung ";

using Result = std::expected<void, std::string>;

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  // May be left out when read (also at the end of the array form) and keeps its default.
  bool defaulted = false;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, bool defaulted = false) {
  return {key, member, defaulted};
}

// Specialised per record: `static constexpr std::string_view name` (as the reader's messages
// print it after "struct ") and `static constexpr auto fields` (a tuple of Field).
template <class R>
struct Record;

template <class R>
concept IsRecord = requires {
  Record<R>::name;
  Record<R>::fields;
};

// Specialised per enumeration written as its name: `static constexpr std::array names`, and
// `accept_empty_object`: whether {"name":{}} reads like {"name":null}.
template <class E>
struct Enum;

template <class E>
concept IsEnum = std::is_enum_v<E> && requires { Enum<E>::names; };

template <IsEnum E>
constexpr std::string_view enum_name(E e) {
  const auto i = static_cast<std::size_t>(e);
  return i < Enum<E>::names.size() ? Enum<E>::names[i] : std::string_view{};
}

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
}

template <class F>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Line form.

class LineWriter {
public:
  explicit LineWriter(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_.append(text); }
  void key(std::string_view k) {
    append_json_string(out_, k);
    out_.push_back(':');
  }

  void value(const std::string& s) { append_json_string(out_, s); }
  void value(std::string_view s) { append_json_string(out_, s); }
  void value(bool b) { out_ += b ? "true" : "false"; }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void value(I i) {
    fmt::format_to(std::back_inserter(out_), "{}", i);
  }
  void value(float f) { append_json_f32(out_, f); }
  void value(const nlohmann::json& v) { out_ += dump_compact(v); }
  template <IsEnum E>
  void value(E e) {
    append_json_string(out_, enum_name(e));
  }
  template <class T>
  void value(const std::optional<T>& o) {
    if (o) {
      value(*o);
    } else {
      out_ += "null";
    }
  }
  template <class T>
  void value(const std::vector<T>& list) {
    out_.push_back('[');
    bool first = true;
    for (const auto& item : list) {
      if (!first) out_.push_back(',');
      first = false;
      value(item);
    }
    out_.push_back(']');
  }
  template <IsRecord R>
  void value(const R& r) {
    out_.push_back('{');
    members(r, true);
    out_.push_back('}');
  }

  // The members of `r` as "key":value pairs; `first` tells whether a comma must lead.
  template <IsRecord R>
  void members(const R& r, bool first) {
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!first) out_.push_back(',');
                first = false;
                key(f.key);
                value(r.*(f.member));
              }(),
              ...);
        },
        Record<R>::fields);
  }

private:
  std::string& out_;
};

// ---------------------------------------------------------------------------------------------
// Value form.

struct ValueBuilder {
  static nlohmann::json value(const std::string& s) { return s; }
  static nlohmann::json value(bool b) { return b; }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  static nlohmann::json value(I i) {
    if constexpr (std::is_signed_v<I>) {
      return static_cast<std::int64_t>(i);
    } else {
      return static_cast<std::uint64_t>(i);
    }
  }
  // Widened to double: the reply prints the double's shortest form. A value that is not finite
  // has no JSON number, so it becomes null.
  static nlohmann::json value(float f) {
    if (!std::isfinite(f)) return nullptr;
    return static_cast<double>(f);
  }
  static nlohmann::json value(const nlohmann::json& v) { return v; }
  template <IsEnum E>
  static nlohmann::json value(E e) {
    return std::string(enum_name(e));
  }
  template <class T>
  static nlohmann::json value(const std::optional<T>& o) {
    return o ? value(*o) : nlohmann::json(nullptr);
  }
  template <class T>
  static nlohmann::json value(const std::vector<T>& list) {
    auto arr = nlohmann::json::array();
    for (const auto& item : list) arr.push_back(value(item));
    return arr;
  }
  template <IsRecord R>
  static nlohmann::json value(const R& r) {
    auto obj = nlohmann::json::object();
    std::apply([&](const auto&... f) { ((obj[std::string(f.key)] = value(r.*(f.member))), ...); },
               Record<R>::fields);
    return obj;
  }
};

// ---------------------------------------------------------------------------------------------
// Reading. The messages follow the fixed texts of the UI pipe's JSON reader.

template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.template get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", shortest_f64(v.template get<double>()));
    case nlohmann::json::value_t::string: {
      std::string out = "string ";
      append_json_string(out, v.template get_ref<const std::string&>());
      return out;
    }
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

template <class J>
std::unexpected<std::string> invalid_type(const J& v, std::string_view wanted) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(v), wanted));
}
template <class J>
std::unexpected<std::string> invalid_value(const J& v, std::string_view wanted) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(v), wanted));
}
inline std::unexpected<std::string> missing_field(std::string_view key) {
  return std::unexpected(fmt::format("missing field `{}`", key));
}
inline std::unexpected<std::string> duplicate_field(std::string_view key) {
  return std::unexpected(fmt::format("duplicate field `{}`", key));
}
inline std::string elements(std::size_t n) {
  return fmt::format("{} element{}", n, n == 1 ? "" : "s");
}
inline std::unexpected<std::string> invalid_length(std::size_t got, std::string_view wanted) {
  return std::unexpected(fmt::format("invalid length {}, expected {}", got, wanted));
}

template <IsEnum E>
std::unexpected<std::string> unknown_variant(std::string_view found) {
  std::string list;
  for (const auto& n : Enum<E>::names) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", n);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", found, list));
}

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::same_as<T, std::uint8_t>) return "u8";
  else if constexpr (std::same_as<T, std::uint16_t>) return "u16";
  else if constexpr (std::same_as<T, std::uint32_t>) return "u32";
  else if constexpr (std::same_as<T, std::uint64_t>) return "u64";
  else if constexpr (std::same_as<T, std::int32_t>) return "i32";
  else if constexpr (std::same_as<T, std::int64_t>) return "i64";
  else return "integer";
}

template <class J>
struct Reader {
  static Result read(const J& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.template get<std::string>();
    return {};
  }
  static Result read(const J& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.template get<bool>();
    return {};
  }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  static Result read(const J& v, I& out) {
    constexpr auto wanted = integer_name<I>();
    if (v.is_number_unsigned()) {
      const auto u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return invalid_value(v, wanted);
      out = static_cast<I>(u);
      return {};
    }
    if (v.is_number_integer()) {
      const auto s = v.template get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (s < 0) return invalid_value(v, wanted);
        if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
          return invalid_value(v, wanted);
      } else {
        if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max())
          return invalid_value(v, wanted);
      }
      out = static_cast<I>(s);
      return {};
    }
    return invalid_type(v, wanted);
  }
  // Any JSON number, narrowed to the nearest single-precision value.
  static Result read(const J& v, float& out) {
    if (!v.is_number()) return invalid_type(v, "f32");
    const double d = v.template get<double>();
    // A double beyond the float range has no float to narrow to (the cast would be undefined);
    // IEEE narrowing gives the infinity of its sign.
    constexpr double kMax = std::numeric_limits<float>::max();
    if (d > kMax || d < -kMax) {
      out = d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    } else {
      out = static_cast<float>(d);
    }
    return {};
  }
  // The opaque configuration object: copied (a key given twice inside it is refused). The
  // configuration's own reader judges it when the request is carried out, and its refusal
  // names the setting.
  static Result read(const J& v, nlohmann::json& out) {
    std::string path;
    auto plain = config_plain(v, path);
    if (!plain) return std::unexpected(std::move(plain.error()));
    out = std::move(*plain);
    return {};
  }
  template <IsEnum E>
  static Result read(const J& v, E& out) {
    auto pick = [&](std::string_view name) -> Result {
      for (std::size_t i = 0; i < Enum<E>::names.size(); ++i) {
        if (Enum<E>::names[i] == name) {
          out = static_cast<E>(i);
          return {};
        }
      }
      return unknown_variant<E>(name);
    };
    if (v.is_string()) return pick(v.template get_ref<const std::string&>());
    if (v.is_object()) {
      if (v.size() != 1) return invalid_value(v, "map with a single key");
      const auto it = v.begin();
      const auto& inner = it.value();
      const bool unit = inner.is_null() || (Enum<E>::accept_empty_object && inner.is_object() && inner.empty());
      if (auto r = pick(it.key()); !r) return r;
      if (!unit) return invalid_type(inner, "unit variant");
      return {};
    }
    return invalid_type(v, "string or map");
  }
  template <class T>
  static Result read(const J& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto r = read(v, inner); !r) return r;
    out = std::move(inner);
    return {};
  }
  template <class T>
  static Result read(const J& v, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> list;
    list.reserve(v.size());
    for (const auto& item : v) {
      T element{};
      if (auto r = read(item, element); !r) return r;
      list.push_back(std::move(element));
    }
    out = std::move(list);
    return {};
  }
  template <IsRecord R>
  static Result read(const J& v, R& out) {
    const auto wanted = fmt::format("struct {}", Record<R>::name);
    if (v.is_object()) return read_object(v, out, {});
    if (v.is_array()) return read_array(v, 0, out, wanted);
    return invalid_type(v, wanted);
  }

  // Object form: members in arrival order, unknown keys skipped, `skip_key` left to the caller.
  template <IsRecord R>
  static Result read_object(const J& obj, R& out, std::string_view skip_key) {
    constexpr auto n = field_count<R>();
    std::array<bool, n> seen{};
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& k = it.key();
      if (!skip_key.empty() && k == skip_key) continue;
      Result r;
      bool known = false;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (!known && f.key == k) {
                    known = true;
                    if (seen[index]) {
                      r = duplicate_field(k);
                    } else {
                      seen[index] = true;
                      r = read(it.value(), out.*(f.member));
                    }
                  }
                  ++index;
                }(),
                ...);
          },
          Record<R>::fields);
      if (!r) return r;
    }
    Result missing;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using T = std::remove_cvref_t<decltype(out.*(f.member))>;
                if (missing && !seen[index] && !f.defaulted && !is_optional<T>::value) missing = missing_field(f.key);
                ++index;
              }(),
              ...);
        },
        Record<R>::fields);
    return missing;
  }

  // Array form: the member values in table order from element `first` on; trailing defaulted
  // members may be left off. `wanted` names the record for a short array.
  template <IsRecord R>
  static Result read_array(const J& arr, std::size_t first, R& out, std::string_view wanted) {
    constexpr auto n = field_count<R>();
    const std::size_t given = arr.size() - first;
    // Everything up to the last member without a default must be given.
    std::size_t required = 0;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((++i, required = f.defaulted ? required : i), ...);
        },
        Record<R>::fields);
    if (given > n) return invalid_length(given, elements(n) + " in sequence");
    if (given < required) return invalid_length(given, fmt::format("{} with {}", wanted, elements(n)));
    Result r;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (r && index < given) r = read(arr[first + index], out.*(f.member));
                ++index;
              }(),
              ...);
        },
        Record<R>::fields);
    return r;
  }

  // to_plain for the configuration: a key given twice is refused naming the setting, as the
  // configuration's own refusals do.
  static std::expected<nlohmann::json, std::string> config_plain(const J& v, std::string& path) {
    if constexpr (std::same_as<J, nlohmann::json>) {
      return v;
    } else {
      if (v.is_object()) {
        auto obj = nlohmann::json::object();
        const std::size_t at = path.size();
        for (auto it = v.begin(); it != v.end(); ++it) {
          path.resize(at);
          if (at != 0) path += '.';
          path += cv::utf8_head(it.key(), 64);
          if (obj.contains(it.key())) return std::unexpected(fmt::format("{}„{}“ ist zweimal angegeben", kSettingRefusal, path));
          auto inner = config_plain(it.value(), path);
          if (!inner) return inner;
          obj[it.key()] = std::move(*inner);
        }
        path.resize(at);
        return obj;
      }
      if (v.is_array()) {
        auto arr = nlohmann::json::array();
        for (const auto& item : v) {
          auto inner = config_plain(item, path);
          if (!inner) return inner;
          arr.push_back(std::move(*inner));
        }
        return arr;
      }
      return to_plain(v);
    }
  }

  // A generic value without duplicate keys, in nlohmann::json's form.
  static std::expected<nlohmann::json, std::string> to_plain(const J& v) {
    if constexpr (std::same_as<J, nlohmann::json>) {
      return v;
    } else {
      if (v.is_object()) {
        auto obj = nlohmann::json::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (obj.contains(it.key())) return duplicate_field(it.key());
          auto inner = to_plain(it.value());
          if (!inner) return inner;
          obj[it.key()] = std::move(*inner);
        }
        return obj;
      }
      if (v.is_array()) {
        auto arr = nlohmann::json::array();
        for (const auto& item : v) {
          auto inner = to_plain(item);
          if (!inner) return inner;
          arr.push_back(std::move(*inner));
        }
        return arr;
      }
      // Scalars keep their exact number kind.
      switch (v.type()) {
        case nlohmann::json::value_t::null: return nlohmann::json(nullptr);
        case nlohmann::json::value_t::boolean: return nlohmann::json(v.template get<bool>());
        case nlohmann::json::value_t::number_integer: return nlohmann::json(v.template get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return nlohmann::json(v.template get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return nlohmann::json(v.template get<double>());
        case nlohmann::json::value_t::string: return nlohmann::json(v.template get<std::string>());
        default: return nlohmann::json(nullptr);
      }
    }
  }
};

}  // namespace cv::ui::io
