#pragma once
// From the `hotkeys` map to the bindings the input capture matches. The map itself is stored
// unchecked; only here does an entry take effect. Parsing a combination needs the input
// feature's key-name table, so the parser is handed in.
#include "config/config.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace cv::config {

struct HotkeyBinding {
  std::uint32_t action = 0;  // position in kHotkeyActions plus one: 1 to 9
  std::uint16_t usage = 0;   // USB HID keyboard usage of the key
  std::uint8_t mods = 0;     // Ctrl 1, Shift 2, Alt 4, Windows key 8; must be held exactly
  bool operator==(const HotkeyBinding&) const = default;
};

// Two actions resolved to the same key and modifiers; the second got no binding.
struct HotkeyConflict {
  std::uint8_t first = 0;  // indexes into kHotkeyActions
  std::uint8_t second = 0;
  bool operator==(const HotkeyConflict&) const = default;
};

struct HotkeyAction {
  std::string_view name;     // the key in the `hotkeys` map
  std::string_view builtin;  // the combination used when the map has none or an invalid one
};

inline constexpr std::array<HotkeyAction, 9> kHotkeyActions{{
    {"focus_cycle", "Ctrl+Alt+Shift+F"},
    {"focus_split", "Ctrl+Alt+Shift+D"},
    {"lock_cursor", "ScrollLock"},
    {"jump_other", "Ctrl+Alt+Shift+Space"},
    {"mic_mute", "Ctrl+Alt+Shift+M"},
    {"laptop_audio_mute", "Ctrl+Alt+Shift+S"},
    {"stats_overlay", "Ctrl+Alt+Shift+I"},
    {"send_sas", "Ctrl+Alt+End"},
    {"emergency", "Ctrl+Alt+Shift+Backspace"},
}};

// Parses one combination for an action number; nullopt when the text is not valid.
using ParseHotkey = std::function<std::optional<HotkeyBinding>(std::uint32_t action, std::string_view text)>;

struct ResolvedHotkeys {
  std::vector<HotkeyBinding> bindings;  // at most nine, in action order
  std::vector<HotkeyConflict> conflicts;
};

// For each action: the map's combination, or the built-in one when the map has none or the
// map's does not parse. A binding equal in key and modifiers to an earlier one is dropped and
// recorded as a conflict. Entries with other names are not looked at. Never fails.
ResolvedHotkeys resolve_hotkeys(const HotkeyMap& map, const ParseHotkey& parse);

}  // namespace cv::config
