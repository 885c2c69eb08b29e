#include "setup/inf.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "setup/text.hpp"

namespace cv::setup {

namespace {
std::string unquote(std::string_view s) {
  std::string t = trim(s);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return trim(t);
}
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct Section {
  std::string name;
  std::vector<std::string> lines;
};
}  // namespace

std::string decode_inf_text(std::string_view b) {
  if (b.size() >= 2 && b[0] == '\xFF' && b[1] == '\xFE') return utf16_to_utf8(b.substr(2), false);
  if (b.size() >= 2 && b[0] == '\xFE' && b[1] == '\xFF') return utf16_to_utf8(b.substr(2), true);
  if (b.size() >= 3 && b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  return to_valid_utf8(b);
}

std::optional<std::pair<std::string, std::vector<std::string>>> split_inf_line(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::pair<std::string, std::vector<std::string>> out{unquote(line.substr(0, eq)), {}};
  std::string_view rest = line.substr(eq + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    out.second.push_back(unquote(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

InfInfo parse_inf(std::string_view text) {
  std::vector<Section> sections;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    while (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    bool in_quotes = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '"') in_quotes = !in_quotes;
      else if (raw[i] == ';' && !in_quotes) {
        raw = raw.substr(0, i);
        break;
      }
    }
    std::string line = trim(raw);
    if (!line.empty()) {
      if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
        sections.push_back({ascii_lower(trim(std::string_view(line).substr(1, line.size() - 2))), {}});
      } else if (!sections.empty()) {
        sections.back().lines.push_back(std::move(line));
      }
    }
    if (last) break;
  }
  auto first = [&](std::string_view name) -> const Section* {
    for (const auto& s : sections)
      if (s.name == name) return &s;
    return nullptr;
  };
  InfInfo info;
  if (const Section* v = first("version")) {
    for (const auto& l : v->lines) {
      auto kv = split_inf_line(l);
      if (!kv) continue;
      const std::string key = ascii_lower(kv->first);
      const std::string& v0 = kv->second.front();
      auto set = [&](std::optional<std::string>& f) { f = v0.empty() ? std::nullopt : std::optional(v0); };
      if (key == "class") set(info.class_name);
      else if (key == "classguid") set(info.class_guid);
      else if (key == "provider") set(info.provider);
      else if (key == "driverver") {
        std::string joined;
        for (std::size_t i = 0; i < kv->second.size(); ++i) joined += (i ? "," : "") + kv->second[i];
        info.driver_ver = joined;
      }
    }
  }
  std::vector<std::string> models;
  if (const Section* m = first("manufacturer")) {
    for (const auto& l : m->lines) {
      auto kv = split_inf_line(l);
      if (!kv || kv->second.front().empty()) continue;
      const std::string base = ascii_lower(kv->second.front());
      models.push_back(base);
      for (std::size_t i = 1; i < kv->second.size(); ++i)
        if (!kv->second[i].empty()) models.push_back(base + "." + ascii_lower(kv->second[i]));
    }
  }
  for (const auto& name : models) {
    const Section* s = first(name);
    if (!s) continue;
    for (const auto& l : s->lines) {
      auto kv = split_inf_line(l);
      if (!kv) continue;
      for (std::size_t i = 1; i < kv->second.size(); ++i) {
        const std::string& id = kv->second[i];
        if (id.empty()) continue;
        bool seen = false;
        for (const auto& h : info.hwids) seen = seen || ascii_iequal(h, id);
        if (!seen) info.hwids.push_back(id);
      }
    }
  }
  return info;
}

bool is_guid_text(std::string_view t) {
  static constexpr std::size_t groups[] = {8, 4, 4, 4, 12};
  std::size_t g = 0, start = 0;
  while (true) {
    std::size_t dash = t.find('-', start);
    const std::string_view part = t.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (g >= 5 || part.size() != groups[g]) return false;
    for (char c : part)
      if (!hex_digit(c)) return false;
    ++g;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return g == 5;
}

std::optional<Guid> parse_guid_text(std::string_view text) {
  std::string t = trim(text);
  std::string_view v = t;
  while (v.starts_with("{")) v.remove_prefix(1);
  while (v.ends_with("}")) v.remove_suffix(1);
  if (!is_guid_text(v)) return std::nullopt;
  auto hex = [&](std::size_t at, std::size_t n) {
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = v[at + i];
      x = x * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return x;
  };
  Guid g;
  g.data1 = static_cast<std::uint32_t>(hex(0, 8));
  g.data2 = static_cast<std::uint16_t>(hex(9, 4));
  g.data3 = static_cast<std::uint16_t>(hex(14, 4));
  g.data4[0] = static_cast<std::uint8_t>(hex(19, 2));
  g.data4[1] = static_cast<std::uint8_t>(hex(21, 2));
  for (std::size_t i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<std::uint8_t>(hex(24 + 2 * i, 2));
  return g;
}

std::string inf_report_json(const InfInfo& info) {
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); };
  nlohmann::json j = nlohmann::json::object();
  j["class"] = opt(info.class_name);
  j["class_guid"] = opt(info.class_guid);
  j["provider"] = opt(info.provider);
  j["driver_ver"] = opt(info.driver_ver);
  j["hwids"] = info.hwids;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cv::setup
