#include "updates/version.hpp"

namespace cv::updates {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> read_number(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view s = trim(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  if (const auto cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);
  std::optional<std::uint64_t> parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    const bool last = dot == std::string_view::npos;
    parts[i] = read_number(last ? s : s.substr(0, dot));
    if (last) break;
    s.remove_prefix(dot + 1);
  }
  if (!parts[0]) return std::nullopt;
  return Version{*parts[0], parts[1].value_or(0), parts[2].value_or(0)};
}

bool is_newer(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  return va && vb && *va > *vb;
}

bool same_version_other_build(std::string_view a, std::string_view b) {
  if (trim(a) == trim(b)) return false;
  const auto va = parse_version(a);
  if (!va) return false;
  const auto vb = parse_version(b);
  return vb && *va == *vb;
}

std::string_view package_version(std::string_view own_version) {
  return own_version.substr(0, own_version.find('-'));
}

}  // namespace cv::updates
