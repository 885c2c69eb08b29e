#include "platform/hotkey_matcher.hpp"

#include <algorithm>

namespace cv::platform {

HotkeyMatch HotkeyMatcher::match(std::uint16_t usage, bool down) {
  if (const auto bit = modifier_bit(usage); bit != 0) {
    // One released Ctrl clears the bit even while the other Ctrl is held.
    mods_ = down ? static_cast<std::uint8_t>(mods_ | bit) : static_cast<std::uint8_t>(mods_ & ~bit);
    return {};
  }
  const auto held = std::ranges::find(swallowed_, usage);
  if (down) {
    const auto b = std::ranges::find_if(bindings_, [&](const HotkeyBinding& x) { return x.usage == usage && x.mods == mods_; });
    if (b == bindings_.end()) return {};
    if (held != swallowed_.end()) return {HotkeyVerdict::Swallow, b->action};  // auto-repeat
    swallowed_.push_back(usage);
    return {HotkeyVerdict::Fire, b->action};
  }
  if (held == swallowed_.end()) return {};
  *held = swallowed_.back();
  swallowed_.pop_back();
  return {HotkeyVerdict::Swallow, 0};
}

}  // namespace cv::platform
