#pragma once
// Shared pieces of the input tests: two machines' ids, screens and a layout between them.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "input/layout.hpp"
#include "input/router.hpp"

namespace cv::input::test {

inline const DeviceId kPc{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
inline const DeviceId kLaptop{0xaa, 0xaa, 0xaa, 0xaa, 0xbb, 0xbb, 0xcc, 0xcc, 0xdd, 0xdd, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};

inline Screen screen(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                     std::uint32_t dpi = 96, bool primary = false) {
  return Screen{id, x, y, w, h, dpi, 60000, primary, fmt::format("screen {}", id)};
}

inline config::PlacementConfig place(const DeviceId& d, std::uint32_t id, std::int32_t x, std::int32_t y) {
  return {device_id_text(d), id, x, y};
}

// The PC's one 1920 x 1080 monitor at (0, 0) and a laptop screen placed at (lx, ly).
inline ScreenLayout pc_and_laptop(std::int32_t lx, std::int32_t ly, Screen laptop = screen(0, 0, 0, 1920, 1080)) {
  return layout_in_dips({{kPc, {screen(0, 0, 0, 1920, 1080)}}, {kLaptop, {laptop}}},
                        {place(kPc, 0, 0, 0), place(kLaptop, laptop.id, lx, ly)}, 1);
}

inline SteadyTime t0() { return SteadyTime{} + std::chrono::hours(1); }
inline SteadyTime at_ms(long ms) { return t0() + std::chrono::milliseconds(ms); }

inline platform::LocalInput pointer(std::int32_t x, std::int32_t y) { return {platform::LocalInput::Pointer{x, y}}; }
inline platform::LocalInput raw(std::int32_t dx, std::int32_t dy) { return {platform::LocalInput::RawMotion{dx, dy}}; }
inline platform::LocalInput key(std::uint16_t hid, bool down) { return {platform::LocalInput::Key{down, hid}}; }
inline platform::LocalInput button(std::uint8_t b, bool down) { return {platform::LocalInput::Button{b, down}}; }
inline platform::LocalInput wheel(std::int32_t dx, std::int32_t dy) { return {platform::LocalInput::Wheel{dx, dy}}; }
inline platform::LocalInput hotkey(HotkeyAction a) { return {platform::LocalInput::Hotkey{hotkey_number(a)}}; }

using Texts = std::vector<std::string>;

}  // namespace cv::input::test
