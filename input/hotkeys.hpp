#pragma once
// The nine global hotkeys: their actions, the combination text ("Ctrl+Alt+Shift+F") and the
// resolution of the configured table into the bindings the capture matches.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/hotkeys.hpp"
#include "platform/input_capture.hpp"

namespace cv::input {

// In index order; bindings and Hotkey events carry index + 1.
enum class HotkeyAction : std::uint8_t {
  FocusCycle = 0,
  FocusSplit = 1,
  LockCursor = 2,
  JumpOther = 3,
  MicMute = 4,
  LaptopAudioMute = 5,
  StatsOverlay = 6,
  SendSas = 7,
  Emergency = 8,
};

constexpr std::uint32_t hotkey_number(HotkeyAction a) { return static_cast<std::uint32_t>(a) + 1; }
// The action of a binding's number; none outside 1..9.
std::optional<HotkeyAction> hotkey_from_number(std::uint32_t number);
// The configuration key, for example "jump_other".
std::string_view hotkey_name(HotkeyAction a);

// Keyboard usage of a key name ("a", "F5", "Rücktaste", "pos1", ...); none for an unknown name.
std::optional<std::uint16_t> key_from_name(std::string_view text);
// One combination: modifier words and exactly one key, joined by "+", in any order.
std::optional<config::HotkeyBinding> parse_hotkey(std::uint32_t action, std::string_view text);
// The configured table resolved with this key-name table (invalid entries fall back to the
// default combination; a later action colliding with an earlier one gets no binding).
config::ResolvedHotkeys resolve_hotkeys(const config::HotkeyMap& table);
// The bindings in the form the capture facility takes.
std::vector<platform::HotkeyBinding> to_capture_bindings(const std::vector<config::HotkeyBinding>& bindings);

}  // namespace cv::input
