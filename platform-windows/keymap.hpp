#pragma once
// Key codes between Windows and the system's 16-bit HID key codes (keyboard page as is,
// consumer page plus 0x100): scan codes (0x100 marks an E0-prefixed, extended key) and the
// virtual keys of the keys that have no usable scan code.
#include <cstdint>
#include <optional>

namespace cv::platform::win {

inline constexpr std::uint16_t kNoKey = 0xFFFF;
inline constexpr std::uint16_t kExtendedScan = 0x100;

// Scan code (plus 0x100 when extended, below 512) to key code; kNoKey when there is none.
std::uint16_t scan_to_usage(std::uint32_t scan_index);
// Key code to the scan code to inject, in the same form; kNoKey when there is none.
std::uint16_t usage_to_scan(std::uint32_t code);

// The key codes of the virtual keys whose scan codes do not tell them apart (Pause, Print
// Screen, Num Lock, browser, media and launch keys).
std::optional<std::uint16_t> special_key_from_vk(std::uint32_t vk);
// The virtual key to inject for a key code: Pause and the consumer keys. Print Screen and Num
// Lock are injected by scan code.
std::optional<std::uint16_t> special_key_from_hid(std::uint16_t code);

}  // namespace cv::platform::win
