#include "setup/text.hpp"

#include <charconv>
#include <cstdio>

#include "base/utf8.hpp"

namespace cv::setup {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f'); }
bool is_sep(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

std::string quoted_form(std::string_view s) {
  std::string out = "\"";
  const std::string valid = to_valid_utf8(s);
  std::size_t i = 0;
  while (i < valid.size()) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c >= 0x80) {
      // Decode one sequence to judge it; C1 controls and the like are escaped.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
      const bool printable = !(cp >= 0x80 && cp < 0xA0) && cp != 0xAD && !(cp >= 0x200B && cp <= 0x200F) &&
                             !(cp >= 0x202A && cp <= 0x202E) && !(cp >= 0x2060 && cp <= 0x206F) &&
                             cp != 0xFEFF && !(cp >= 0xFFF9 && cp <= 0xFFFB) && cp != 0x2028 && cp != 0x2029;
      if (printable) {
        out.append(valid, i, len);
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
        out += buf;
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < arg.size()) {
    std::size_t n = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++n;
      ++i;
    }
    if (i == arg.size()) {
      out.append(2 * n, '\\');
      break;
    }
    if (arg[i] == '"') {
      out.append(2 * n + 1, '\\');
      out += '"';
    } else {
      out.append(n, '\\');
      out += arg[i];
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string exit_code_text(std::uint32_t code) {
  char buf[32];
  if (code & 0x80000000u)
    std::snprintf(buf, sizeof buf, "exit code: 0x%x", code);
  else
    std::snprintf(buf, sizeof buf, "exit code: %u", code);
  return buf;
}

std::uint32_t hresult_from_win32(std::uint32_t code) {
  if (code == 0 || (code & 0x80000000u)) return code;
  return 0x80070000u | (code & 0xFFFFu);
}

std::string strip_verbatim_prefix(std::string_view path) {
  if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(path.substr(8));
  if (path.starts_with("\\\\?\\")) return std::string(path.substr(4));
  return std::string(path);
}

std::string win_join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!is_sep(out.back())) out += '\\';
  out += b;
  return out;
}

std::optional<std::string> win_parent(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && is_sep(path[end - 1])) --end;
  const std::size_t cut = path.substr(0, end).find_last_of("\\/");
  if (cut == std::string_view::npos) return std::nullopt;
  std::string parent(path.substr(0, cut));
  if (parent.size() == 2 && parent[1] == ':') parent += '\\';
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::string win_file_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool win_is_absolute(std::string_view p) {
  if (p.size() >= 3 && ((lower(p[0]) >= 'a' && lower(p[0]) <= 'z')) && p[1] == ':' && is_sep(p[2])) return true;
  if (p.size() >= 3 && is_sep(p[0]) && is_sep(p[1])) {
    if (p[2] == '?' || p[2] == '.') return true;
    // \\server\share
    const std::string_view rest = p.substr(2);
    const std::size_t s = rest.find_first_of("\\/");
    return s != std::string_view::npos && s > 0 && s + 1 < rest.size();
  }
  return false;
}

bool hwid_match(std::string_view a, std::string_view b) { return ascii_iequal(trim(a), trim(b)); }

std::string normalize_thumbprint(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_hex(c)) out += lower(c);
  return out;
}

std::optional<std::string> certutil_hash(std::string_view output) {
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string t = trim(line);
    bool only = !t.empty();
    for (char c : t)
      if (!(c == ' ' || is_hex(c))) only = false;
    if (only && normalize_thumbprint(t).size() == 40) return normalize_thumbprint(t);
    if (nl == output.size()) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> reg_query_value(std::string_view output, std::string_view value_name) {
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(value_name) != std::string_view::npos) {
      const std::string t = trim(line);
      const std::size_t sp = t.find_last_of(" \t\r\n\f\v");
      std::string_view token = sp == std::string::npos ? std::string_view(t) : std::string_view(t).substr(sp + 1);
      int base = 10;
      if (token.starts_with("0x")) {
        token.remove_prefix(2);
        base = 16;
      }
      if (token.starts_with("+")) token.remove_prefix(1);
      if (token.empty() || token[0] == '-' || token[0] == '+') return std::nullopt;
      std::uint32_t v = 0;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v, base);
      if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
      return v;
    }
    if (nl == output.size()) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::string tool_text(std::string_view bytes) { return to_valid_utf8(bytes); }

std::string utf16_units_to_utf8(std::u16string_view u) { return cv::utf16_to_utf8(u); }

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    units += static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  }
  return utf16_units_to_utf8(units);
}

std::u16string utf8_to_utf16(std::string_view text) {
  const std::string v = to_valid_utf8(text);
  std::u16string out;
  for (std::size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = len == 1 ? c : c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(v[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::vector<std::string> multi_sz_strings(std::string_view bytes) {
  std::vector<std::string> out;
  std::u16string cur;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (u == 0) {
      if (!cur.empty()) out.push_back(utf16_units_to_utf8(cur));
      cur.clear();
    } else {
      cur += u;
    }
  }
  if (!cur.empty()) out.push_back(utf16_units_to_utf8(cur));
  return out;
}

}  // namespace cv::setup
