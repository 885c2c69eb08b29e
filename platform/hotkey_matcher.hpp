#pragma once
// Hotkey matching inside the capture's keyboard hook: a matched press fires once, its repeats
// and its release are withheld; modifier keys always pass.
#include <cstdint>
#include <vector>

#include "platform/input_capture.hpp"

namespace cv::platform {

// Ctrl 1, Shift 2, Alt 4, Windows key 8 for the usages 224..231 (left and right share a bit).
constexpr std::uint8_t modifier_bit(std::uint16_t usage) {
  if (usage < 224 || usage > 231) return 0;
  constexpr std::uint8_t bits[4] = {1, 2, 4, 8};
  return bits[(usage - 224) % 4];
}

enum class HotkeyVerdict : std::uint8_t { Pass = 0, Fire = 1, Swallow = 2 };

struct HotkeyMatch {
  HotkeyVerdict verdict = HotkeyVerdict::Pass;
  std::uint32_t action = 0;  // for Fire and for a swallowed key-down
  bool operator==(const HotkeyMatch&) const = default;
};

class HotkeyMatcher {
public:
  // Replaces the bindings; what is swallowed and the modifier state stay.
  void set_bindings(std::vector<HotkeyBinding> bindings) { bindings_ = std::move(bindings); }
  HotkeyMatch match(std::uint16_t usage, bool down);
  std::uint8_t mods() const { return mods_; }

private:
  std::vector<HotkeyBinding> bindings_;
  std::vector<std::uint16_t> swallowed_;  // fired keys whose release is still to come
  std::uint8_t mods_ = 0;
};

}  // namespace cv::platform
