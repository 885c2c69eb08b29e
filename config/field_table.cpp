#include "config/field_table.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace cv::config {

// ---- config.toml text ------------------------------------------------------------------

void TomlWriter::header(std::string_view path) { out_ += fmt::format("\n[{}]\n", path); }
void TomlWriter::array_header(std::string_view path) { out_ += fmt::format("\n[[{}]]\n", path); }
void TomlWriter::line(std::string_view key, std::string_view value) { out_ += fmt::format("{} = {}\n", key, value); }

std::expected<std::string, std::string> TomlWriter::take() && {
  if (!error_.empty()) return std::unexpected(std::move(error_));
  return std::move(out_);
}

// ---- walks -----------------------------------------------------------------------------

std::expected<void, ReadError> read_record_into(const Value& v, const RecordTable& t, void* record) {
  const auto& fields = t.fields;
  const size_t n_fields = fields.size();
  if (v.kind == Value::Kind::Table) {
    std::vector<bool> seen(n_fields, false);
    for (const auto& [key, val] : v.members) {
      size_t i = 0;
      while (i < n_fields && key != fields[i].name) ++i;
      if (i == n_fields) continue;  // names no field: skipped whatever it holds
      if (seen[i]) return std::unexpected(ReadError::duplicate_field(key));
      if (auto r = fields[i].read(val, fields[i].member(record)); !r) return std::unexpected(std::move(r.error()).in(key));
      seen[i] = true;
    }
    if (t.all_required) {
      for (size_t i = 0; i < n_fields; ++i)
        if (!seen[i]) return std::unexpected(ReadError::missing_field(fields[i].name));
    }
    return {};
  }
  if (v.kind == Value::Kind::Array) {
    const size_t n = v.items.size();
    for (size_t i = 0; i < n && i < n_fields; ++i) {
      if (auto r = fields[i].read(v.items[i], fields[i].member(record)); !r) return std::unexpected(std::move(r.error()));
    }
    if (n > n_fields) return std::unexpected(ReadError::invalid_length(n, "fewer elements in array"));
    if (t.all_required && n < n_fields)
      return std::unexpected(ReadError::invalid_length(n, fmt::format("{} with {} elements", t.expected, n_fields)));
    return {};
  }
  return std::unexpected(ReadError::invalid_type(v, t.expected));
}

// nlohmann's object is a std::map keyed by std::string, so members come out in byte order of
// their names whatever the insertion order; the insertion follows the declaration order.
nlohmann::json record_to_json(const RecordTable& t, const void* record) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& f : t.fields) o[std::string(f.name)] = f.to_json(f.member_of(record));
  return o;
}

namespace {
bool stays_on_its_line(const FieldDesc& f, const void* member) {
  return f.shape == FieldDesc::Shape::Inline || (f.shape == FieldDesc::Shape::TableList && f.is_empty_list(member));
}

std::string joined(const std::string& path, std::string_view key) {
  return path.empty() ? toml_key(key) : path + "." + toml_key(key);
}
}  // namespace

void write_record_toml(TomlWriter& w, const std::string& path, const RecordTable& t, const void* record,
                       bool own_header) {
  const bool has_keys = std::ranges::any_of(t.fields, [](const FieldDesc& f) { return f.shape != FieldDesc::Shape::Table; });
  if (own_header && !path.empty() && has_keys) w.header(path);
  for (const auto& f : t.fields) {
    const void* m = f.member_of(record);
    if (!stays_on_its_line(f, m)) continue;
    if (f.shape == FieldDesc::Shape::TableList) {
      w.line(toml_key(f.name), "[]");
      continue;
    }
    auto text = f.toml_value(m);
    if (!text) {
      w.fail(fmt::format("{} {}", joined(path, f.name), text.error()));
      continue;
    }
    w.line(toml_key(f.name), *text);
  }
  for (const auto& f : t.fields) {
    const void* m = f.member_of(record);
    if (stays_on_its_line(f, m)) continue;
    f.toml_table(w, joined(path, f.name), m);
  }
}

void correct_record(const RecordTable& t, void* record, const CorrectionContext& ctx) {
  for (const auto& f : t.fields) f.correct(f, f.member(record), ctx);
}

std::optional<BoundBreach> record_bound_breach(const RecordTable& t, const void* record, const std::string& path) {
  for (const auto& f : t.fields) {
    if (auto b = f.bound_breach(f, f.member_of(record), detail::bound_path(path, f.name))) return b;
  }
  return std::nullopt;
}

void enforce_record_bounds(const RecordTable& t, void* record, const std::string& path, std::vector<BoundCut>& cuts) {
  for (const auto& f : t.fields) f.bound_enforce(f, f.member(record), detail::bound_path(path, f.name), cuts);
}

namespace detail {
bool known_hotkey_action(std::string_view name) {
  return std::ranges::any_of(kHotkeyActions, [&](const HotkeyAction& a) { return a.name == name; });
}

std::string unit_name(TextUnit u) { return u == TextUnit::Utf16 ? "UTF-16 units" : "bytes"; }
}  // namespace detail

void logon_off_record(const RecordTable& t, void* record) {
  for (const auto& f : t.fields) f.logon_off(f, f.member(record));
}

// ---- registry --------------------------------------------------------------------------

bool SectionRegistry::add(std::uint32_t rank, FieldDesc row) {
  std::lock_guard lk(mu_);
  if (fixed_) return false;
  for (const auto& [r, existing] : ranked_)
    if (existing.name == row.name) return false;
  auto at = std::ranges::upper_bound(ranked_, rank, {}, [](const auto& e) { return e.first; });
  ranked_.insert(at, {rank, row});
  return true;
}

std::span<const FieldDesc> SectionRegistry::rows() {
  std::lock_guard lk(mu_);
  if (!fixed_) {
    fixed_ = true;
    for (const auto& [r, row] : ranked_) rows_.push_back(row);
  }
  return rows_;
}

}  // namespace cv::config
