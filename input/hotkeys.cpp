#include "input/hotkeys.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <utility>

namespace cv::input {
namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Only ASCII letters are folded; other bytes (UTF-8 included) stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 32> kNamedKeys{{
    {"enter", 40},       {"return", 40},     {"esc", 41},        {"escape", 41},      {"backspace", 42},
    {"rücktaste", 42},   {"tab", 43},        {"space", 44},      {"leertaste", 44},   {"capslock", 57},
    {"printscreen", 70}, {"druck", 70},      {"scrolllock", 71}, {"rollen", 71},      {"pause", 72},
    {"insert", 73},      {"einfg", 73},      {"home", 74},       {"pos1", 74},        {"pageup", 75},
    {"bildauf", 75},     {"delete", 76},     {"entf", 76},       {"end", 77},         {"ende", 77},
    {"pagedown", 78},    {"bildab", 78},     {"right", 79},      {"left", 80},        {"down", 81},
    {"up", 82},          {"numlock", 83},
}};

}  // namespace

std::optional<HotkeyAction> hotkey_from_number(std::uint32_t number) {
  if (number < 1 || number > 9) return std::nullopt;
  return static_cast<HotkeyAction>(number - 1);
}

std::string_view hotkey_name(HotkeyAction a) { return config::kHotkeyActions[static_cast<std::size_t>(a)].name; }

std::optional<std::uint16_t> key_from_name(std::string_view text) {
  const auto name = ascii_lower(trim(text));
  if (name.empty()) return std::nullopt;
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(4 + (c - 'a'));
    if (c >= '1' && c <= '9') return static_cast<std::uint16_t>(30 + (c - '1'));
    if (c == '0') return 39;
    return std::nullopt;
  }
  if (name[0] == 'f' && std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned n = 0;
    const auto [ptr, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), n);
    if (ec == std::errc{} && ptr == name.data() + name.size() && n >= 1 && n <= 12)
      return static_cast<std::uint16_t>(58 + (n - 1));
    return std::nullopt;
  }
  for (const auto& [key, usage] : kNamedKeys)
    if (key == name) return usage;
  return std::nullopt;
}

std::optional<config::HotkeyBinding> parse_hotkey(std::uint32_t action, std::string_view text) {
  std::uint8_t mods = 0;
  std::optional<std::uint16_t> key;
  std::size_t start = 0;
  while (true) {
    const auto plus = text.find('+', start);
    const auto part = ascii_lower(trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start)));
    if (part.empty()) return std::nullopt;
    if (part == "ctrl" || part == "strg" || part == "control") {
      mods |= 1;
    } else if (part == "shift") {
      mods |= 2;
    } else if (part == "alt") {
      mods |= 4;
    } else if (part == "win" || part == "gui" || part == "meta" || part == "super") {
      mods |= 8;
    } else {
      const auto k = key_from_name(part);
      if (!k || key) return std::nullopt;
      key = k;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key) return std::nullopt;
  return config::HotkeyBinding{action, *key, mods};
}

config::ResolvedHotkeys resolve_hotkeys(const config::HotkeyMap& table) {
  return config::resolve_hotkeys(table, [](std::uint32_t action, std::string_view text) { return parse_hotkey(action, text); });
}

std::vector<platform::HotkeyBinding> to_capture_bindings(const std::vector<config::HotkeyBinding>& bindings) {
  std::vector<platform::HotkeyBinding> out;
  out.reserve(bindings.size());
  for (const auto& b : bindings) out.push_back({b.action, b.usage, b.mods});
  return out;
}

}  // namespace cv::input
