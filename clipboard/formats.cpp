#include "clipboard/formats.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "clipboard/images.hpp"

namespace cv::clipboard {

namespace {

constexpr std::string_view kStartMarker = "<!--StartFragment-->";
constexpr std::string_view kEndMarker = "<!--EndFragment-->";
constexpr std::size_t kCfHtmlHeader = 105;

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Code points of valid UTF-8.
std::vector<char32_t> code_points(std::string_view valid) {
  std::vector<char32_t> out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    char32_t cp;
    std::size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if (c < 0xE0) { cp = c & 0x1F; n = 2; }
    else if (c < 0xF0) { cp = c & 0x0F; n = 3; }
    else { cp = c & 0x07; n = 4; }
    for (std::size_t k = 1; k < n && i + k < valid.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::u16string to_utf16(std::string_view bytes) {
  std::u16string out;
  for (char32_t cp : code_points(to_valid_utf8(bytes))) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view units) { return cv::utf16_to_utf8(units); }

std::u16string units_of(std::span<const std::uint8_t> bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) out += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
  return out;
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::int64_t> parse_i64(std::string_view v) {
  if (v.empty()) return std::nullopt;
  bool neg = false;
  if (v.front() == '+' || v.front() == '-') {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  std::uint64_t mag = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (mag > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    mag = mag * 10 + static_cast<unsigned>(c - '0');
  }
  const std::uint64_t limit = neg ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                  : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (mag > limit) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

bool is_boundary(std::string_view s, std::size_t at) {
  return at == s.size() || (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80);
}

}  // namespace

std::string_view native_format_name(NativeFormat f) {
  switch (f) {
    case NativeFormat::Text: return "Text";
    case NativeFormat::Html: return "Html";
    case NativeFormat::Rtf: return "Rtf";
    case NativeFormat::Png: return "Png";
    case NativeFormat::DibV5: return "DibV5";
    case NativeFormat::Dib: return "Dib";
    case NativeFormat::HDrop: return "HDrop";
  }
  return "?";
}

std::string_view native_format_mime(NativeFormat f) {
  switch (f) {
    case NativeFormat::Text: return "text/plain";
    case NativeFormat::Html: return "text/html";
    case NativeFormat::Rtf: return "text/rtf";
    case NativeFormat::Png:
    case NativeFormat::DibV5:
    case NativeFormat::Dib: return "image/png";
    case NativeFormat::HDrop: return "text/uri-list";
  }
  return "";
}

std::expected<Bytes, std::string> render_clipboard_format(NativeFormat format, std::span<const std::uint8_t> data) {
  switch (format) {
    case NativeFormat::Text: return text_to_unicode_bytes(to_valid_utf8(as_text(data)));
    case NativeFormat::Html: return build_cf_html(data);
    case NativeFormat::Rtf: {
      std::size_t n = data.size();
      while (n > 0 && data[n - 1] == 0) --n;
      Bytes out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      out.push_back(0);
      return out;
    }
    case NativeFormat::Png: return Bytes(data.begin(), data.end());
    case NativeFormat::DibV5:
#ifdef CV_CLIPBOARD_NO_IMAGES
      return std::unexpected(std::string("image conversion is not part of this build"));
#else
      return png_to_dibv5(data);
#endif
    case NativeFormat::Dib:
    case NativeFormat::HDrop: break;
  }
  return std::unexpected(std::string("format cannot be rendered"));
}

Bytes text_to_unicode_bytes(std::string_view text) {
  const auto u = to_utf16(text);
  Bytes out;
  out.reserve(u.size() * 2 + 2);
  for (char16_t c : u) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::string unicode_bytes_to_text(std::span<const std::uint8_t> bytes) {
  auto u = units_of(bytes);
  if (auto nul = u.find(char16_t{0}); nul != std::u16string::npos) u.resize(nul);
  return from_utf16(u);
}

Bytes build_cf_html(std::span<const std::uint8_t> data) {
  const std::string s = to_valid_utf8(as_text(data));
  std::string doc;
  if (s.find(kStartMarker) != std::string::npos && s.find(kEndMarker) != std::string::npos) {
    doc = s;
  } else {
    const std::string low = lower_ascii(s);
    const auto body = low.find("<body");
    const auto gt = body == std::string::npos ? std::string::npos : low.find('>', body);
    if (gt != std::string::npos) {
      const std::size_t b = gt + 1;
      auto e = low.rfind("</body");
      if (e == std::string::npos || e < b) e = s.size();
      doc = s.substr(0, b);
      doc += kStartMarker;
      doc.append(s, b, e - b);
      doc += kEndMarker;
      doc.append(s, e);
    } else {
      doc = "<html><body>\r\n";
      doc += kStartMarker;
      doc += s;
      doc += kEndMarker;
      doc += "\r\n</body></html>";
    }
  }
  std::size_t start = 0;
  if (auto p = doc.find(kStartMarker); p != std::string::npos) start = p + kStartMarker.size();
  std::size_t end = doc.find(kEndMarker, start);
  if (end == std::string::npos) end = doc.size();
  const std::string header =
      fmt::format("Version:0.9\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\nEndFragment:{:010}\r\n",
                  kCfHtmlHeader, doc.size() + kCfHtmlHeader, start + kCfHtmlHeader, end + kCfHtmlHeader);
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), doc.begin(), doc.end());
  out.push_back(0);
  return out;
}

std::optional<std::string> read_cf_html(std::span<const std::uint8_t> data) {
  std::size_t len = data.size();
  while (len > 0 && data[len - 1] == 0) --len;
  const std::string_view all = as_text(data.first(len));
  const std::int64_t L = static_cast<std::int64_t>(len);

  // A key seen: its value, or not a number.
  std::optional<std::optional<std::int64_t>> start_html, end_html, start_frag, end_frag;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '<') break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) break;
    const std::string_view key_raw = line.substr(0, colon), value_raw = line.substr(colon + 1);
    if (!is_valid_utf8(key_raw)) return std::nullopt;
    const std::string key = trim(key_raw);
    std::optional<std::int64_t> value;
    if (is_valid_utf8(value_raw)) value = parse_i64(trim(value_raw));
    if (key == "StartHTML") start_html = value;
    else if (key == "EndHTML") end_html = value;
    else if (key == "StartFragment") start_frag = value;
    else if (key == "EndFragment") end_frag = value;
  }
  auto number = [](const std::optional<std::optional<std::int64_t>>& v) -> std::optional<std::int64_t> {
    return v ? *v : std::nullopt;
  };
  const auto sh = number(start_html), eh = number(end_html), sf = number(start_frag), ef = number(end_frag);
  const bool html_ok = sh && *sh >= 0 && *sh <= L;
  const bool frag_ok = sf && ef && *sf >= 0 && *sf <= *ef && *ef <= L;
  if (!html_ok && !frag_ok) return std::nullopt;
  if (!html_ok) return to_valid_utf8(all.substr(static_cast<std::size_t>(*sf), static_cast<std::size_t>(*ef - *sf)));

  const std::int64_t doc_end = (eh && *eh >= *sh && *eh <= L) ? *eh : L;
  std::string doc(all.substr(static_cast<std::size_t>(*sh), static_cast<std::size_t>(doc_end - *sh)));
  if (!is_valid_utf8(doc)) return to_valid_utf8(doc);
  if (!frag_ok || (doc.find(kStartMarker) != std::string::npos && doc.find(kEndMarker) != std::string::npos)) return doc;
  if (*sf >= *sh && *ef <= doc_end) {
    const auto a = static_cast<std::size_t>(*sf - *sh), b = static_cast<std::size_t>(*ef - *sh);
    if (is_boundary(doc, a) && is_boundary(doc, b)) {
      doc.insert(b, kEndMarker);
      doc.insert(a, kStartMarker);
    }
  }
  return doc;
}

std::vector<std::string> parse_drop_files(std::span<const std::uint8_t> data) {
  std::vector<std::string> names;
  if (data.size() < 20) return names;
  const std::uint32_t p_files = get_u32(data, 0);
  if (data.size() < p_files) return names;
  const bool wide = get_u32(data, 16) != 0;
  auto rest = data.subspan(p_files);
  if (wide) {
    const auto u = units_of(rest);
    std::size_t i = 0;
    while (i < u.size()) {
      auto nul = u.find(char16_t{0}, i);
      const std::size_t end = nul == std::u16string::npos ? u.size() : nul;
      if (end == i) break;
      names.push_back(from_utf16(std::u16string_view(u).substr(i, end - i)));
      i = end + 1;
    }
  } else {
    const std::string_view t = as_text(rest);
    std::size_t i = 0;
    while (i < t.size()) {
      auto nul = t.find('\0', i);
      const std::size_t end = nul == std::string_view::npos ? t.size() : nul;
      if (end == i) break;
      names.push_back(to_valid_utf8(t.substr(i, end - i)));
      i = end + 1;
    }
  }
  return names;
}

std::string file_list_to_uris(std::span<const std::uint8_t> data) {
  std::string out;
  for (auto path : parse_drop_files(data)) {
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string_view rest = path;
    if (path.starts_with("//")) {
      out += "file://";
      rest.remove_prefix(2);
    } else {
      out += "file:///";
    }
    for (unsigned char c : rest) {
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
      if (keep) out += static_cast<char>(c);
      else out += fmt::format("%{:02X}", c);
    }
    out += "\r\n";
  }
  return out;
}

Bytes build_drop_files(const std::vector<std::string>& paths) {
  Bytes out(20, 0);
  put_u32(out, 0, 20);
  put_u32(out, 16, 1);
  auto unit = [&](char16_t c) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  };
  for (const auto& p : paths) {
    for (char16_t c : to_utf16(p)) unit(c == u'/' ? u'\\' : c);
    unit(0);
  }
  unit(0);
  return out;
}

std::expected<std::string, std::string> check_relative_path(std::string_view input) {
  std::string_view p = input;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return std::unexpected(std::string("empty file name"));
  if (input.front() == '/' || input.front() == '\\') return std::unexpected("absolute path rejected: " + std::string(input));
  std::string out;
  std::size_t i = 0;
  while (true) {
    const auto sep = p.find_first_of("/\\", i);
    const std::string_view part = p.substr(i, sep == std::string_view::npos ? std::string_view::npos : sep - i);
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos ||
        has_control_char(part)) {
      return std::unexpected("unsafe path component in " + std::string(input));
    }
    if (!out.empty()) out += '\\';
    out += part;
    if (sep == std::string_view::npos) break;
    i = sep + 1;
  }
  if (to_utf16(out).size() >= 260) return std::unexpected("path too long for a file descriptor: " + std::string(input));
  return out;
}

std::uint64_t filetime_from_unix_ms(std::int64_t ms) {
  constexpr std::int64_t kOffset = 11'644'473'600'000;
  std::int64_t sum;
  if (__builtin_add_overflow(ms, kOffset, &sum)) sum = std::numeric_limits<std::int64_t>::max();
  if (sum < 0) return 0;
  std::uint64_t product;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(sum), std::uint64_t{10'000}, &product)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return product;
}

std::expected<std::vector<VirtualFileEntry>, std::string> virtual_file_entries(const std::vector<FileEntryView>& files) {
  std::vector<VirtualFileEntry> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    auto checked = check_relative_path(f.rel_path);
    if (!checked) return std::unexpected(checked.error());
    const auto slash = checked->rfind('\\');
    out.push_back({slash == std::string::npos ? *checked : checked->substr(slash + 1), f.is_dir ? 0 : f.size,
                   filetime_from_unix_ms(f.mtime_unix_ms), f.is_dir});
  }
  return out;
}

std::expected<Bytes, std::string> file_group_descriptor(const std::vector<FileEntryView>& files) {
  constexpr std::size_t kRecord = 592;
  Bytes out(4 + kRecord * files.size(), 0);
  put_u32(out, 0, static_cast<std::uint32_t>(files.size()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    auto name = check_relative_path(f.rel_path);
    if (!name) return std::unexpected(name.error());
    const std::size_t at = 4 + kRecord * i;
    put_u32(out, at, f.is_dir ? 0x4024 : 0x4064);
    put_u32(out, at + 36, f.is_dir ? 0x10 : 0x80);
    put_u64(out, at + 56, filetime_from_unix_ms(f.mtime_unix_ms));
    const std::uint64_t size = f.is_dir ? 0 : f.size;
    put_u32(out, at + 64, static_cast<std::uint32_t>(size >> 32));
    put_u32(out, at + 68, static_cast<std::uint32_t>(size));
    const auto u = to_utf16(*name);
    for (std::size_t k = 0; k < u.size(); ++k) {
      out[at + 72 + 2 * k] = static_cast<std::uint8_t>(u[k] & 0xFF);
      out[at + 72 + 2 * k + 1] = static_cast<std::uint8_t>(u[k] >> 8);
    }
  }
  return out;
}

}  // namespace cv::clipboard
