#include "platform-windows/capture_logic.hpp"

#include "platform-windows/keymap.hpp"

namespace cv::platform::win {

namespace {

constexpr std::uint32_t kVkPause = 0x13;
constexpr std::uint32_t kVkNumLock = 0x90;

// A key the hook reports: the desktop got it exactly when Windows is not denied it.
HookVerdict reported_key(bool down, std::uint16_t usage, bool swallow) {
  return {LocalInput{LocalInput::Key{down, usage, !swallow}}, swallow};
}

ClassifiedKey by_virtual_key(std::uint32_t vk) {
  if (auto u = special_key_from_vk(vk)) return {*u, *u};
  return {static_cast<std::uint16_t>(kNoUsageBase + (vk & 0xFF)), std::nullopt};
}

}  // namespace

ClassifiedKey classify_key(std::uint32_t vk, std::uint32_t scan, bool extended) {
  if (scan == 0x21D) return {kFakeAltGrCtrl, std::nullopt};
  if (extended && (scan == 0x2A || scan == 0x36)) return {kFakeShift, std::nullopt};
  // The hook reports Pause and Num Lock with each other's scan codes; their virtual keys are right.
  if (vk == kVkPause || vk == kVkNumLock) return by_virtual_key(vk);
  if (scan > 0xFF) return by_virtual_key(vk);
  const std::uint16_t u = scan_to_usage(scan + (extended ? kExtendedScan : 0u));
  if (u == kNoKey) return by_virtual_key(vk);
  return {u, u};
}

HookVerdict CaptureLogic::keyboard(const ClassifiedKey& key, bool down, CaptureMode mode) {
  const bool swallowing = mode != CaptureMode::Local;
  if (!key.usage) return {std::nullopt, track_pressed(keys_, key.code, down, swallowing)};
  const std::uint16_t u = *key.usage;
  const HotkeyMatch m = matcher_.match(u, down);
  switch (m.verdict) {
    case HotkeyVerdict::Pass: return reported_key(down, u, track_pressed(keys_, u, down, swallowing));
    case HotkeyVerdict::Fire: return {LocalInput{LocalInput::Hotkey{m.action}}, true};
    case HotkeyVerdict::Swallow: break;
  }
  // A withheld repeat or release of a fired hotkey. A key that was already held when the
  // hotkey fired still gets its release where its press went, and reported, so that neither
  // this PC nor the laptop keeps it held.
  if (!down && (keys_.local.contains(u) || keys_.remote.contains(u)))
    return reported_key(false, u, track_pressed(keys_, u, false, swallowing));
  return {std::nullopt, true};
}

HookVerdict CaptureLogic::mouse(const MouseRecord& r, CaptureMode mode) {
  const bool remote = mode == CaptureMode::Remote;
  switch (r.kind) {
    case MouseRecord::Kind::Move:
      // While the laptop has the pointer the cursor stays put; raw input carries the motion.
      if (remote) return {std::nullopt, true};
      return {LocalInput{LocalInput::Pointer{r.x, r.y}}, false};
    case MouseRecord::Kind::ButtonDown:
    case MouseRecord::Kind::ButtonUp: {
      if (r.button > 4) return {};
      const bool down = r.kind == MouseRecord::Kind::ButtonDown;
      const auto code = static_cast<std::uint16_t>(kButtonBase + r.button);
      return {LocalInput{LocalInput::Button{r.button, down}}, track_pressed(buttons_, code, down, remote)};
    }
    case MouseRecord::Kind::Wheel: return {LocalInput{LocalInput::Wheel{0, r.wheel}}, remote};
    case MouseRecord::Kind::HWheel: return {LocalInput{LocalInput::Wheel{r.wheel, 0}}, remote};
    case MouseRecord::Kind::Other: break;
  }
  return {};
}

std::optional<LocalInput> CaptureLogic::raw_motion(const RawMouseRecord& r) {
  std::int32_t dx = 0, dy = 0;
  if (r.absolute) {
    const auto px = static_cast<std::int32_t>(static_cast<std::int64_t>(r.last_x) * r.width / 65535);
    const auto py = static_cast<std::int32_t>(static_cast<std::int64_t>(r.last_y) * r.height / 65535);
    if (last_abs_) {
      dx = px - last_abs_->first;
      dy = py - last_abs_->second;
    }
    last_abs_ = std::pair{px, py};
  } else {
    dx = r.last_x;
    dy = r.last_y;
    last_abs_.reset();
  }
  if (dx == 0 && dy == 0) return std::nullopt;
  return LocalInput{LocalInput::RawMotion{dx, dy}};
}

}  // namespace cv::platform::win
