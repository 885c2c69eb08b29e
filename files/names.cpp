#include "files/names.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "files/case_table.hpp"
#include "files/texts.hpp"

namespace cv::files {
namespace {

bool is_bidi_control(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool dot_or_space(char32_t c) { return c == U'.' || c == U' '; }

std::string debug_char(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\\': out += "\\\\"; break;
    case U'\'': out += "\\'"; break;
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    default:
      if (c < 0x20 || c == 0x7F || is_bidi_control(c)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      } else {
        out += u32_to_utf8(std::u32string_view(&c, 1));
      }
  }
  out += "'";
  return out;
}

// Removes whole characters from the end until at most `units` UTF-16 units remain.
void cut_to_units(std::u32string& s, std::size_t units) {
  std::size_t n = utf16_units(s);
  while (n > units && !s.empty()) {
    n -= s.back() >= 0x10000 ? 2 : 1;
    s.pop_back();
  }
}

// Stem and extension at the last "."; a name whose only "." is its first character, and "..",
// have none.
std::pair<std::u32string, std::optional<std::u32string>> split_ext(const std::u32string& name) {
  const auto dot = name.rfind(U'.');
  if (dot == std::u32string::npos || dot == 0 || name == U"..") return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// `stem` cut at its end so that `stem` and `tail` together fit in one name, with a "_" in front
// when the cut left a reserved device name before the first dot.
std::string fit_name(std::u32string stem, std::u32string_view tail) {
  const std::size_t room = kMaxNameUnits - utf16_units(tail);
  cut_to_units(stem, room);
  std::string out = u32_to_utf8(stem) + u32_to_utf8(tail);
  if (is_reserved_device_name(out)) {
    cut_to_units(stem, room - 1);
    out = "_" + u32_to_utf8(stem) + u32_to_utf8(tail);
  }
  return out;
}

std::optional<SanitizeError> check_component(std::string_view comp) {
  using K = SanitizeError::Kind;
  if (comp == "." || comp == "..") return SanitizeError{K::DotComponent};
  if (comp.empty()) return SanitizeError{K::EmptyComponent};
  const std::u32string u = utf8_to_u32(comp);
  for (const char32_t c : u) {
    if (is_forbidden_name_char(c)) return SanitizeError{K::ForbiddenChar, c};
  }
  if (dot_or_space(u.back())) return SanitizeError{K::TrailingDotOrSpace};
  if (is_reserved_device_name(comp)) return SanitizeError{K::Reserved, 0, std::string(comp)};
  if (utf16_units(u) > kMaxNameUnits) return SanitizeError{K::TooLong};
  return std::nullopt;
}

}  // namespace

std::string SanitizeError::display() const {
  switch (kind) {
    case Kind::Empty: return std::string(text::kEmptyPath);
    case Kind::Absolute: return std::string(text::kAbsolutePath);
    case Kind::DotComponent: return std::string(text::kDotComponent);
    case Kind::EmptyComponent: return std::string(text::kEmptyComponent);
    case Kind::Nul: return std::string(text::kNulInPath);
    case Kind::ForbiddenChar: return std::string(text::kForbiddenChar) + debug_char(ch);
    case Kind::TrailingDotOrSpace: return std::string(text::kTrailingDotOrSpace);
    case Kind::Reserved: return std::string(text::kReservedName) + component;
    case Kind::TooLong: return std::string(text::kComponentTooLong);
  }
  return {};
}

bool is_forbidden_name_char(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|': return true;
    default: return is_bidi_control(c);
  }
}

bool is_reserved_device_name(std::string_view name) {
  std::u32string part = utf8_to_u32(name.substr(0, std::min(name.find('.'), name.size())));
  while (!part.empty() && part.back() == U' ') part.pop_back();
  if (part.empty()) return false;
  const std::u32string up = to_upper_full(part);
  for (const auto* w : {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"}) {
    if (up == w) return true;
  }
  if (up.size() == 4 && (up.starts_with(U"COM") || up.starts_with(U"LPT"))) {
    const char32_t d = up[3];
    return (d >= U'0' && d <= U'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

std::string sanitize_file_name(std::string_view name) {
  std::u32string s = utf8_to_u32(name);
  if (s == U"." || s == U"..") s = U"_";
  for (auto& c : s) {
    if (is_forbidden_name_char(c)) c = U'_';
  }
  for (auto it = s.rbegin(); it != s.rend() && dot_or_space(*it); ++it) *it = U'_';
  if (s.empty()) s = U"_";
  if (is_reserved_device_name(u32_to_utf8(s))) s.insert(s.begin(), U'_');
  cut_to_units(s, kMaxNameUnits);
  if (dot_or_space(s.back())) {
    // Room for the underscore: the name must not grow past the limit again.
    cut_to_units(s, kMaxNameUnits - 1);
    if (dot_or_space(s.back())) s.push_back(U'_');
  }
  return u32_to_utf8(s);
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
  const std::u32string u = utf8_to_u32(name);
  auto [stem, ext] = split_ext(u);
  const std::u32string number = utf8_to_u32(fmt::format(" ({})", n));
  std::u32string tail = number;
  if (ext) tail += U"." + *ext;
  if (utf16_units(tail) >= kMaxNameUnits) {
    // An extension too long to keep: the whole name is the stem.
    stem = u;
    tail = number;
  }
  return fit_name(std::move(stem), tail);
}

std::expected<void, SanitizeError> check_relative_path(std::string_view rel) {
  using K = SanitizeError::Kind;
  if (rel.empty()) return std::unexpected(SanitizeError{K::Empty});
  if (rel.find('\0') != std::string_view::npos) return std::unexpected(SanitizeError{K::Nul});
  const auto first = static_cast<unsigned char>(rel[0]);
  if (first == '/' || first == '\\' || (rel.size() >= 2 && rel[1] == ':' && ((first | 0x20) >= 'a' && (first | 0x20) <= 'z')))
    return std::unexpected(SanitizeError{K::Absolute});
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const auto comp = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto err = check_component(comp)) return std::unexpected(std::move(*err));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::expected<fs::path, SanitizeError> join_relative_path(const fs::path& root, std::string_view rel) {
  if (auto ok = check_relative_path(rel); !ok) return std::unexpected(std::move(ok.error()));
  fs::path out = root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    out /= path_from_utf8(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

fs::path part_file_name(const fs::path& target) {
  constexpr std::u32string_view kSuffix = U".part";
  std::u32string name = utf8_to_u32(path_to_utf8(target.filename()));
  if (utf16_units(name) + kSuffix.size() > kMaxNameUnits) {
    // A name the sender made as long as allowed: its part file must still be one the file
    // system takes, so the name gives way to the suffix.
    return target.parent_path() / path_from_utf8(fit_name(std::move(name), kSuffix));
  }
  fs::path p = target;
  p += ".part";
  return p;
}

std::uint64_t resume_offset(const fs::path& root, const corvane::v1::FileEntry& entry) {
  if (entry.is_dir()) return 0;
  auto target = join_relative_path(root, entry.rel_path());
  if (!target) return 0;
  std::error_code ec;
  const auto len = fs::file_size(part_file_name(*target), ec);
  if (ec) return 0;
  const std::uint64_t held = std::min<std::uint64_t>(len, entry.size());
  return held / kBlockLen * kBlockLen;
}

std::expected<fs::path, platform::FileError> unique_target_name(platform::FileAccess& fa, const fs::path& part,
                                                                const fs::path& wanted) {
  const std::string name = path_to_utf8(wanted.filename());
  for (std::uint64_t n = 0;; ++n) {
    const fs::path candidate = n == 0 ? wanted : wanted.parent_path() / path_from_utf8(numbered_name(name, n));
    auto made = fa.create_exclusive(candidate);
    if (made) {
      if (auto moved = fa.rename_over(part, candidate); !moved) {
        std::error_code ec;
        fs::remove(candidate, ec);
        return std::unexpected(std::move(moved.error()));
      }
      return candidate;
    }
    if (made.error().kind == platform::FileError::Kind::Exists) continue;
    std::error_code ec;
    if (made.error().kind == platform::FileError::Kind::AccessDenied && fs::is_directory(candidate, ec)) continue;
    return std::unexpected(std::move(made.error()));
  }
}

fs::path receive_folder(const EnvLookup& env) {
  auto home = env("USERPROFILE");
  if (!home) home = env("HOME");
  if (home && !home->empty()) return path_from_utf8(*home) / "Downloads" / "Corvane";
  std::error_code ec;
  return fs::temp_directory_path(ec) / "Corvane";
}

fs::path path_from_utf8(std::string_view s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string path_to_utf8(const fs::path& p) {
#ifdef _WIN32
  // By hand: the library's own conversion throws on a lone surrogate, which NTFS names may hold.
  const auto& w = p.native();
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
#else
  return to_valid_utf8(p.native());
#endif
}

}  // namespace cv::files
