#pragma once
// One description per settings record: its fields in declaration order, each with its key, how
// its value is read and written, how the engine corrects it and whether the logon-screen copy
// switches it off. The TOML reader and writer, the JSON form, the corrections and the
// logon-screen copy all walk these tables, so a field is named in one place. A record's
// defaults are those of its default constructor (config.hpp).
//
// A table is built from the record's members:
//
//   CV_CONFIG_FIELD(InputConfig, switch_delay_ms).at_most(500)
//
// and a record type is given its table by specialising `record_table<R>()`, in whichever folder
// owns the record. The top-level sections come from a registry (`config_sections()`) that keeps
// them in a fixed order by rank, whoever registered them.
#include "base/utf8.hpp"
#include "config/bounds.hpp"
#include "config/config.hpp"
#include "config/hotkeys.hpp"
#include "config/read_error.hpp"
#include "config/value.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cv::config {

template <class T>
using ReadResult = std::expected<T, ReadError>;

struct CorrectionContext {
  CorrectionPoint point = CorrectionPoint::Start;
  std::string_view machine_name;
};

// ---- config.toml text ------------------------------------------------------------------

// Value forms of the writer (toml_form.cpp).
std::string toml_string_literal(std::string_view text);
std::string toml_key(std::string_view key);
std::string toml_float(double d);

// Collects the lines of config.toml; a header line is preceded by one empty line.
class TomlWriter {
public:
  void header(std::string_view path);
  void array_header(std::string_view path);
  void line(std::string_view key, std::string_view value);
  void fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }
  bool failed() const { return !error_.empty(); }
  std::expected<std::string, std::string> take() &&;

private:
  std::string out_;
  std::string error_;
};

// ---- fields ----------------------------------------------------------------------------

struct RecordTable;

struct FieldDesc {
  // How the value sits in config.toml: on its key's line, as a table of its own (a record or
  // a map), or as an array of tables (a list of records, on the key's line while empty).
  enum class Shape { Inline, Table, TableList };
  enum class Fix { None, Clamp, BelowToDefault, AlwaysDefault, Custom };

  std::string_view name;
  Shape shape = Shape::Inline;
  void* (*member)(void* record) = nullptr;
  std::expected<void, ReadError> (*read)(const Value& v, void* member) = nullptr;
  nlohmann::json (*to_json)(const void* member) = nullptr;
  // Inline: the value's text. Table and TableList: the value's own lines under `path`.
  std::expected<std::string, std::string> (*toml_value)(const void* member) = nullptr;
  void (*toml_table)(TomlWriter& w, const std::string& path, const void* member) = nullptr;
  bool (*is_empty_list)(const void* member) = nullptr;
  void (*correct)(const FieldDesc& f, void* member, const CorrectionContext& ctx) = nullptr;
  void (*logon_off)(const FieldDesc& f, void* member) = nullptr;
  // The setting's bounds (bounds.hpp), `path` being the dotted key of the member.
  std::optional<BoundBreach> (*bound_breach)(const FieldDesc& f, const void* member, const std::string& path) = nullptr;
  void (*bound_enforce)(const FieldDesc& f, void* member, const std::string& path, std::vector<BoundCut>& cuts) = nullptr;
  // A record or a list of records: the table of the record, for walks over the document.
  const RecordTable& (*sub_table)() = nullptr;

  Fix fix = Fix::None;
  double lo = 0;
  double hi = 0;
  void (*custom)() = nullptr;  // the Custom correction, cast back to its typed form
  bool off_at_logon = false;
  // A text: its length; a list or map: the length of each entry. 0 leaves it unbounded.
  std::size_t max_text = 0;
  TextUnit unit = TextUnit::Bytes;
  std::size_t max_items = 0;  // a list or map: its entries; 0 leaves the count unbounded
  // A text read from config.toml with a control character keeps its other characters (a name
  // is only shown); set_config still refuses it.
  bool strip_controls_on_read = false;

  const void* member_of(const void* record) const { return member(const_cast<void*>(record)); }

  // Builders for the table rows.
  constexpr FieldDesc clamp(double l, double h) const {
    FieldDesc f = *this;
    f.fix = Fix::Clamp;
    f.lo = l;
    f.hi = h;
    return f;
  }
  constexpr FieldDesc at_most(double h) const { return clamp(-std::numeric_limits<double>::infinity(), h); }
  // A value below `l` is taken as unset and becomes the default.
  constexpr FieldDesc default_below(double l) const {
    FieldDesc f = *this;
    f.fix = Fix::BelowToDefault;
    f.lo = l;
    return f;
  }
  constexpr FieldDesc always_default() const {
    FieldDesc f = *this;
    f.fix = Fix::AlwaysDefault;
    return f;
  }
  template <class T>
  FieldDesc corrected_by(void (*fn)(T&, const CorrectionContext&)) const {
    FieldDesc f = *this;
    f.fix = Fix::Custom;
    f.custom = reinterpret_cast<void (*)()>(fn);
    return f;
  }
  // Every text field, list and map has a bound from its kind (field() below); these set the
  // field's own.
  constexpr FieldDesc text_at_most(std::size_t n, TextUnit u = TextUnit::Bytes) const {
    FieldDesc f = *this;
    f.max_text = n;
    f.unit = u;
    return f;
  }
  constexpr FieldDesc items_at_most(std::size_t n) const {
    FieldDesc f = *this;
    f.max_items = n;
    return f;
  }
  // The field's correction keeps it within bounds on every road (the device name is cut).
  constexpr FieldDesc bounded_by_correction() const {
    FieldDesc f = *this;
    f.max_text = 0;
    return f;
  }
  constexpr FieldDesc controls_stripped_on_read() const {
    FieldDesc f = *this;
    f.strip_controls_on_read = true;
    return f;
  }
  // The logon-screen agent's copy has this switch off.
  constexpr FieldDesc off_on_logon_screen() const {
    FieldDesc f = *this;
    f.off_at_logon = true;
    return f;
  }
};

// A record's fields in declaration order (also the positions of its array form).
struct RecordTable {
  std::string_view expected;  // how the record is named in messages: "struct InputConfig"
  std::span<const FieldDesc> fields;
  bool all_required = false;  // no defaults: every field must be given
};

// The table of a record type; specialised for each record.
template <class R>
const RecordTable& record_table();

// The records of config.hpp have their tables in sections.cpp. They are declared here, before
// any use, since a use ahead of the specialisation would instantiate the bare template instead:
// an error where both meet in one translation unit, and silently ill-formed where they do not.
template <> const RecordTable& record_table<DeviceConfig>();
template <> const RecordTable& record_table<GeneralConfig>();
template <> const RecordTable& record_table<NetworkConfig>();
template <> const RecordTable& record_table<InputConfig>();
template <> const RecordTable& record_table<ClipboardConfig>();
template <> const RecordTable& record_table<FilesConfig>();
template <> const RecordTable& record_table<LaptopAudio>();
template <> const RecordTable& record_table<MicAudio>();
template <> const RecordTable& record_table<AudioConfig>();
template <> const RecordTable& record_table<CameraConfig>();
template <> const RecordTable& record_table<FocusConfig>();
template <> const RecordTable& record_table<PlacementConfig>();
template <> const RecordTable& record_table<LayoutConfig>();
template <> const RecordTable& record_table<UpdateConfig>();
template <> const RecordTable& record_table<Config>();

// ---- walks over a table ----------------------------------------------------------------

// Reads a table (by key) or an array (by position) into `record`, which holds the defaults.
std::expected<void, ReadError> read_record_into(const Value& v, const RecordTable& t, void* record);
nlohmann::json record_to_json(const RecordTable& t, const void* record);
// The record's keys under `path` (empty for the root): first every value that stays on its
// key's line, then the tables and arrays of tables, each in declaration order. With
// `own_header`, a header line is written first for a record that has keys of its own (not for
// the root, and not for one that only holds tables).
void write_record_toml(TomlWriter& w, const std::string& path, const RecordTable& t, const void* record,
                       bool own_header = true);
void correct_record(const RecordTable& t, void* record, const CorrectionContext& ctx);
std::optional<BoundBreach> record_bound_breach(const RecordTable& t, const void* record, const std::string& path);
void enforce_record_bounds(const RecordTable& t, void* record, const std::string& path, std::vector<BoundCut>& cuts);
void logon_off_record(const RecordTable& t, void* record);

template <class R>
ReadResult<R> read_record(const Value& v) {
  R rec{};
  if (auto r = read_record_into(v, record_table<R>(), &rec); !r) return std::unexpected(std::move(r.error()));
  return rec;
}

// ---- value kinds -----------------------------------------------------------------------

// The readers of the value kinds (sections.cpp); their expected texts name the kind.
ReadResult<bool> toml_value_as_bool(const Value& v);
ReadResult<std::int32_t> toml_value_as_i32(const Value& v);
ReadResult<float> toml_value_as_f32(const Value& v);
ReadResult<std::uint16_t> deserialize_u16(const Value& v);
ReadResult<std::uint32_t> deserialize_u32(const Value& v);
// 0 to 9223372036854775807: the largest integer config.toml can hold, in both forms, so a
// value accepted from the UI can always be saved.
ReadResult<std::uint64_t> deserialize_u64(const Value& v);
ReadResult<std::string> deserialize_string(const Value& v);
ReadResult<std::vector<std::string>> deserialize_string_list(const Value& v);
ReadResult<HotkeyMap> read_hotkeys_section(const Value& v);

namespace detail {

template <class T>
std::expected<std::string, std::string> integer_text(T v) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(std::to_string(v) + " is larger than the largest TOML integer");
  }
  return std::to_string(v);
}

// What one member type means in both forms.
template <class T>
struct Kind {
  static constexpr FieldDesc::Shape shape = FieldDesc::Shape::Table;  // a record
  static ReadResult<T> read(const Value& v) { return read_record<T>(v); }
  static nlohmann::json json(const T& v, const T&) { return record_to_json(record_table<T>(), &v); }
  static void toml_table(TomlWriter& w, const std::string& path, const T& v) {
    write_record_toml(w, path, record_table<T>(), &v);
  }
};

template <>
struct Kind<bool> {
  static constexpr FieldDesc::Shape shape = FieldDesc::Shape::Inline;
  static ReadResult<bool> read(const Value& v) { return toml_value_as_bool(v); }
  static nlohmann::json json(bool v, bool) { return v; }
  static std::expected<std::string, std::string> toml(bool v) { return v ? "true" : "false"; }
};

template <class T, ReadResult<T> (*Reader)(const Value&)>
struct IntegerKind {
  static constexpr FieldDesc::Shape shape = FieldDesc::Shape::Inline;
  static ReadResult<T> read(const Value& v) { return Reader(v); }
  static nlohmann::json json(T v, T) { return v; }
  static std::expected<std::string, std::string> toml(T v) { return integer_text(v); }
};
template <>
struct Kind<std::uint16_t> : IntegerKind<std::uint16_t, deserialize_u16> {};
template <>
struct Kind<std::uint32_t> : IntegerKind<std::uint32_t, deserialize_u32> {};
template <>
struct Kind<std::int32_t> : IntegerKind<std::int32_t, toml_value_as_i32> {};
template <>
struct Kind<std::uint64_t> : IntegerKind<std::uint64_t, deserialize_u64> {};

template <>
struct Kind<float> {
  static constexpr FieldDesc::Shape shape = FieldDesc::Shape::Inline;
  static ReadResult<float> read(const Value& v) { return toml_value_as_f32(v); }
  // A value that is not a number cannot travel as one; the default stands in for it, so a
  // client that sends the object back is not refused.
  static nlohmann::json json(float v, float dflt) { return static_cast<double>(std::isfinite(v) ? v : dflt); }
  static std::expected<std::string, std::string> toml(float v) { return toml_float(static_cast<double>(v)); }
};

template <>
struct Kind<std::string> {
  static constexpr FieldDesc::Shape shape = FieldDesc::Shape::Inline;
  static ReadResult<std::string> read(const Value& v) { return deserialize_string(v); }
  static nlohmann::json json(const std::string& v, const std::string&) { return v; }
  static std::expected<std::string, std::string> toml(const std::string& v) { return toml_string_literal(v); }
};

template <>
struct Kind<std::vector<std::string>> {
  static constexpr FieldDesc::Shape shape = FieldDesc::Shape::Inline;
  static ReadResult<std::vector<std::string>> read(const Value& v) { return deserialize_string_list(v); }
  static nlohmann::json json(const std::vector<std::string>& v, const std::vector<std::string>&) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
  }
  // Up to one element on the key's line; more, one per line, each followed by a comma.
  static std::expected<std::string, std::string> toml(const std::vector<std::string>& list) {
    if (list.empty()) return "[]";
    if (list.size() == 1) return "[" + toml_string_literal(list[0]) + "]";
    std::string v = "[\n";
    for (const auto& s : list) v += "    " + toml_string_literal(s) + ",\n";
    v += "]";
    return v;
  }
};

template <>
struct Kind<HotkeyMap> {
  static constexpr FieldDesc::Shape shape = FieldDesc::Shape::Table;
  static ReadResult<HotkeyMap> read(const Value& v) { return read_hotkeys_section(v); }
  static nlohmann::json json(const HotkeyMap& m, const HotkeyMap&) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, s] : m) o[k] = s;
    return o;
  }
  // The header even for an empty map.
  static void toml_table(TomlWriter& w, const std::string& path, const HotkeyMap& m) {
    w.header(path);
    for (const auto& [k, s] : m) w.line(toml_key(k), toml_string_literal(s));
  }
};

// A list of records: every element a record in either form; in config.toml an array of tables.
template <class E>
struct ListKind {
  static constexpr FieldDesc::Shape shape = FieldDesc::Shape::TableList;
  static ReadResult<std::vector<E>> read(const Value& v) {
    if (v.kind != Value::Kind::Array) return std::unexpected(ReadError::invalid_type(v, "a sequence"));
    std::vector<E> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
      auto e = read_record<E>(item);
      if (!e) return std::unexpected(std::move(e.error()));  // element errors carry no index
      out.push_back(std::move(*e));
    }
    return out;
  }
  static nlohmann::json json(const std::vector<E>& v, const std::vector<E>&) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(record_to_json(record_table<E>(), &e));
    return a;
  }
  static void toml_table(TomlWriter& w, const std::string& path, const std::vector<E>& v) {
    for (const auto& e : v) {
      w.array_header(path);
      write_record_toml(w, path, record_table<E>(), &e, /*own_header=*/false);
    }
  }
};

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::record;
template <auto M>
using TypeOf = typename MemberOf<decltype(M)>::type;

template <class T>
struct KindSelect {
  using type = Kind<T>;
};
template <class E>
struct KindSelect<std::vector<E>> {
  using type = ListKind<E>;
};
template <>
struct KindSelect<std::vector<std::string>> {
  using type = Kind<std::vector<std::string>>;
};
template <class T>
using KindOf = typename KindSelect<T>::type;

template <class T>
void correct_value(const FieldDesc& f, void* m, const CorrectionContext& ctx);
template <class T>
void logon_off_value(const FieldDesc& f, void* m);
template <class T>
std::optional<BoundBreach> bound_check(const FieldDesc& f, const T& v, const std::string& path);
template <class T>
void bound_cut(const FieldDesc& f, T& v, const T& dflt, const std::string& path, std::vector<BoundCut>& cuts);
template <class T>
constexpr void default_bounds(FieldDesc& f);

template <auto M>
void* member_ptr(void* r) {
  return &(static_cast<RecordOf<M>*>(r)->*M);
}

template <auto M>
const TypeOf<M>& default_of() {
  static const RecordOf<M> d{};
  return d.*M;
}

}  // namespace detail

// The table row of member `M` with key `name`.
template <auto M>
FieldDesc field(std::string_view name) {
  using T = detail::TypeOf<M>;
  using K = detail::KindOf<T>;
  FieldDesc f;
  f.name = name;
  f.shape = K::shape;
  f.member = &detail::member_ptr<M>;
  f.read = [](const Value& v, void* m) -> std::expected<void, ReadError> {
    auto x = K::read(v);
    if (!x) return std::unexpected(std::move(x.error()));
    *static_cast<T*>(m) = std::move(*x);
    return {};
  };
  f.to_json = [](const void* m) -> nlohmann::json { return K::json(*static_cast<const T*>(m), detail::default_of<M>()); };
  if constexpr (K::shape == FieldDesc::Shape::Inline) {
    f.toml_value = [](const void* m) -> std::expected<std::string, std::string> { return K::toml(*static_cast<const T*>(m)); };
  } else {
    f.toml_table = [](TomlWriter& w, const std::string& path, const void* m) {
      K::toml_table(w, path, *static_cast<const T*>(m));
    };
  }
  if constexpr (K::shape == FieldDesc::Shape::TableList) {
    f.is_empty_list = [](const void* m) -> bool { return static_cast<const T*>(m)->empty(); };
    f.sub_table = &record_table<typename T::value_type>;
  } else if constexpr (K::shape == FieldDesc::Shape::Table && !std::is_same_v<T, HotkeyMap>) {
    f.sub_table = &record_table<T>;
  }
  f.correct = [](const FieldDesc& fd, void* m, const CorrectionContext& ctx) {
    if (fd.fix == FieldDesc::Fix::AlwaysDefault) {
      *static_cast<T*>(m) = detail::default_of<M>();
      return;
    }
    if (fd.fix == FieldDesc::Fix::BelowToDefault) {
      if constexpr (std::is_arithmetic_v<T>) {
        if (static_cast<double>(*static_cast<T*>(m)) < fd.lo) *static_cast<T*>(m) = detail::default_of<M>();
      }
      return;
    }
    if constexpr (std::is_floating_point_v<T>) {
      // A volume that is not a finite number has no place in a range: it becomes the default.
      if (fd.fix == FieldDesc::Fix::Clamp && !std::isfinite(*static_cast<T*>(m))) *static_cast<T*>(m) = detail::default_of<M>();
    }
    detail::correct_value<T>(fd, m, ctx);
  };
  f.logon_off = [](const FieldDesc& fd, void* m) { detail::logon_off_value<T>(fd, m); };
  f.bound_breach = [](const FieldDesc& fd, const void* m, const std::string& path) {
    return detail::bound_check<T>(fd, *static_cast<const T*>(m), path);
  };
  f.bound_enforce = [](const FieldDesc& fd, void* m, const std::string& path, std::vector<BoundCut>& cuts) {
    detail::bound_cut<T>(fd, *static_cast<T*>(m), detail::default_of<M>(), path, cuts);
  };
  detail::default_bounds<T>(f);
  return f;
}

// A row whose key is the member's own name.
#define CV_CONFIG_FIELD(Record, member) ::cv::config::field<&Record::member>(#member)

namespace detail {
template <class T>
void correct_value(const FieldDesc& f, void* m, const CorrectionContext& ctx) {
  T& v = *static_cast<T*>(m);
  if (f.fix == FieldDesc::Fix::Custom) {
    reinterpret_cast<void (*)(T&, const CorrectionContext&)>(f.custom)(v, ctx);
  } else if (f.fix == FieldDesc::Fix::Clamp) {
    if constexpr (std::is_arithmetic_v<T>) {
      if (static_cast<double>(v) < f.lo) v = static_cast<T>(f.lo);
      if (static_cast<double>(v) > f.hi) v = static_cast<T>(f.hi);
    }
  }
  if constexpr (KindOf<T>::shape == FieldDesc::Shape::Table && !std::is_same_v<T, HotkeyMap>) {
    correct_record(record_table<T>(), &v, ctx);
  } else if constexpr (KindOf<T>::shape == FieldDesc::Shape::TableList) {
    for (auto& e : v) correct_record(record_table<typename T::value_type>(), &e, ctx);
  }
}

template <class T>
void logon_off_value(const FieldDesc& f, void* m) {
  if constexpr (std::is_same_v<T, bool>) {
    if (f.off_at_logon) *static_cast<bool*>(m) = false;
  } else if constexpr (KindOf<T>::shape == FieldDesc::Shape::Table && !std::is_same_v<T, HotkeyMap>) {
    logon_off_record(record_table<T>(), m);
  }
}

// ---- bounds ----

// A setting without a bound of its own still has one: no text, list or map is unbounded.
template <class T>
constexpr void default_bounds(FieldDesc& f) {
  if constexpr (std::is_same_v<T, std::string>) {
    f.max_text = kMaxTextBytes;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    f.max_text = kMaxTextBytes;
    f.max_items = kMaxListEntries;
  } else if constexpr (std::is_same_v<T, HotkeyMap>) {
    f.max_text = kMaxHotkeyBytes;
    f.max_items = kMaxHotkeyEntries;
  } else if constexpr (KindOf<T>::shape == FieldDesc::Shape::TableList) {
    f.max_items = kMaxPlacements;
  }
}

inline std::string bound_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

bool known_hotkey_action(std::string_view name);
std::string unit_name(TextUnit u);

template <class T>
std::optional<BoundBreach> bound_check(const FieldDesc& f, const T& v, const std::string& path) {
  using B = BoundBreach;
  if constexpr (std::is_same_v<T, std::string>) {
    if (f.max_text != 0 && text_length(v, f.unit) > f.max_text) return B{B::Kind::TooLong, path, f.max_text, f.unit};
    if (has_control_char(v)) return B{B::Kind::ControlChar, path, 0, f.unit};
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (f.max_items != 0 && v.size() > f.max_items) return B{B::Kind::TooMany, path, f.max_items, f.unit};
    for (const auto& s : v) {
      if (f.max_text != 0 && text_length(s, f.unit) > f.max_text) return B{B::Kind::EntryTooLong, path, f.max_text, f.unit};
      if (has_control_char(s)) return B{B::Kind::EntryControlChar, path, 0, f.unit};
    }
  } else if constexpr (std::is_same_v<T, HotkeyMap>) {
    // Actions of a newer version are kept as they are, within the same bounds as the known ones.
    if (f.max_items != 0 && v.size() > f.max_items) return B{B::Kind::TooMany, path, f.max_items, f.unit};
    for (const auto& [action, combo] : v) {
      if (action.size() > kMaxHotkeyNameBytes) return B{B::Kind::EntryTooLong, path, kMaxHotkeyNameBytes, f.unit};
      if (action.empty() || has_control_char(action)) return B{B::Kind::BadEntryName, path, 0, f.unit};
      if (f.max_text != 0 && text_length(combo, f.unit) > f.max_text)
        return B{B::Kind::TooLong, bound_path(path, action), f.max_text, f.unit};
      if (has_control_char(combo)) return B{B::Kind::ControlChar, bound_path(path, action), 0, f.unit};
    }
  } else if constexpr (KindOf<T>::shape == FieldDesc::Shape::TableList) {
    if (f.max_items != 0 && v.size() > f.max_items) return B{B::Kind::TooMany, path, f.max_items, f.unit};
    for (const auto& e : v)
      if (auto b = record_bound_breach(record_table<typename T::value_type>(), &e, path)) return b;
  } else if constexpr (KindOf<T>::shape == FieldDesc::Shape::Table) {
    return record_bound_breach(record_table<T>(), &v, path);
  }
  return std::nullopt;
}

template <class T>
void bound_cut(const FieldDesc& f, T& v, const T& dflt, const std::string& path, std::vector<BoundCut>& cuts) {
  const auto too_long = [&](std::string_view s) { return f.max_text != 0 && text_length(s, f.unit) > f.max_text; };
  const auto counted = [&](std::size_t before, std::size_t dropped) {
    if (f.max_items != 0 && before - dropped > f.max_items) {
      cuts.push_back({path, fmt::format("{} entries, the first {} kept", before - dropped, f.max_items)});
      return true;
    }
    return false;
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (too_long(v)) {
      cuts.push_back({path, fmt::format("a text of {} {} (at most {}), the default taken", text_length(v, f.unit),
                                        unit_name(f.unit), f.max_text)});
      v = dflt;
    } else if (has_control_char(v) && f.strip_controls_on_read) {
      std::string kept;
      for (std::size_t i = 0; i < v.size();) {
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence_length(v, i, bad);
        const std::string_view one(v.data() + i, len != 0 ? len : bad);
        i += one.size();
        if (!has_control_char(one)) kept += one;
      }
      cuts.push_back({path, "a text with control characters, those removed", BoundCut::Why::Controls});
      v = std::move(kept);
    } else if (has_control_char(v)) {
      // A NUL would cut a Windows path short and name another folder than the one written.
      cuts.push_back({path, "a text with a control character, the default taken"});
      v = dflt;
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    const std::size_t before = v.size();
    const std::size_t dropped = std::erase_if(v, too_long);
    if (dropped != 0)
      cuts.push_back({path, fmt::format("{} entries longer than {} {} dropped", dropped, f.max_text, unit_name(f.unit))});
    const std::size_t controls = std::erase_if(v, [](const std::string& s) { return has_control_char(s); });
    if (controls != 0) cuts.push_back({path, fmt::format("{} entries with a control character dropped", controls)});
    if (counted(before, dropped + controls)) v.resize(f.max_items);
  } else if constexpr (std::is_same_v<T, HotkeyMap>) {
    const std::size_t bad_names = std::erase_if(v, [](const auto& kv) {
      return kv.first.empty() || kv.first.size() > kMaxHotkeyNameBytes || has_control_char(kv.first);
    });
    if (bad_names != 0)
      cuts.push_back({path, fmt::format("{} entries whose action name is empty, longer than {} bytes or has a control "
                                        "character dropped", bad_names, kMaxHotkeyNameBytes)});
    const std::size_t long_ones = std::erase_if(v, [&](const auto& kv) { return too_long(kv.second); });
    if (long_ones != 0)
      cuts.push_back({path, fmt::format("{} combinations longer than {} {} dropped", long_ones, f.max_text, unit_name(f.unit))});
    const std::size_t controls = std::erase_if(v, [](const auto& kv) { return has_control_char(kv.second); });
    if (controls != 0) cuts.push_back({path, fmt::format("{} combinations with a control character dropped", controls)});
    if (f.max_items != 0 && v.size() > f.max_items) {
      // The actions this version knows are kept first, then the others in byte order of their names.
      const std::size_t before = v.size();
      std::size_t others = f.max_items;
      for (const auto& kv : v)
        if (known_hotkey_action(kv.first) && others > 0) --others;
      std::erase_if(v, [&](const auto& kv) {
        if (known_hotkey_action(kv.first)) return false;
        if (others > 0) {
          --others;
          return false;
        }
        return true;
      });
      cuts.push_back({path, fmt::format("{} entries, {} kept (the known actions first)", before, v.size())});
    }
  } else if constexpr (KindOf<T>::shape == FieldDesc::Shape::TableList) {
    // An element over a bound of its own (a placement's device id) names nothing real: dropped.
    const std::size_t before = v.size();
    const std::size_t dropped = std::erase_if(v, [&](const typename T::value_type& e) {
      return record_bound_breach(record_table<typename T::value_type>(), &e, path).has_value();
    });
    if (dropped != 0) cuts.push_back({path, fmt::format("{} entries over their bounds dropped", dropped)});
    if (counted(before, dropped)) v.resize(f.max_items);
  } else if constexpr (KindOf<T>::shape == FieldDesc::Shape::Table) {
    enforce_record_bounds(record_table<T>(), &v, path, cuts);
  }
}

}  // namespace detail

// ---- the top-level sections ------------------------------------------------------------

// The root record's rows, kept in rank order: config.toml lists the sections in that order, and
// the array form of the root takes them in that order. A section is registered before the first
// configuration is read or written (the first use fixes the list); a feature that owns its
// section registers it from its own folder with a rank that places it.
class SectionRegistry {
public:
  // False when the list is already in use or the key is taken.
  bool add(std::uint32_t rank, FieldDesc row);
  // The rows in rank order (ties keep the order of registration); fixes the list.
  std::span<const FieldDesc> rows();

private:
  std::mutex mu_;
  bool fixed_ = false;
  std::vector<std::pair<std::uint32_t, FieldDesc>> ranked_;
  std::vector<FieldDesc> rows_;
};

// The registry of the agent's configuration, with the built-in sections in it.
SectionRegistry& config_sections();

}  // namespace cv::config
