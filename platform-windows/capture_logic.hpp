#pragma once
// What the capture hooks decide, apart from the Windows calls around them: which key a hook
// record names, which LocalInput it becomes, and whether Windows still gets the event. Kept free
// of Windows headers so that the native build tests it too.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/hotkey_matcher.hpp"
#include "platform/input_capture.hpp"
#include "platform/input_injector.hpp"
#include "platform/pressed_keys.hpp"

namespace cv::platform::win {

// The codes a key or button is tracked under while it is held.
inline constexpr std::uint16_t kNoUsageBase = 0x8000;   // plus the virtual key
inline constexpr std::uint16_t kFakeAltGrCtrl = 0x8F1D;  // the left Ctrl Windows adds to AltGr
inline constexpr std::uint16_t kFakeShift = 0x8F2A;      // the Shift some keyboards wrap around navigation keys
inline constexpr std::uint16_t kButtonBase = 0xF001;     // plus the button number 0 to 4

// Whether an event's extra information is the marker of the system's own injected input.
// The whole value counts: on 64-bit Windows the field is 64 bits wide.
constexpr bool carries_marker(std::uint64_t extra_info) { return extra_info == kCaptureMarker; }

// A key as the keyboard hook reports it: the code it is tracked under, and its key code when
// it has one (fake modifiers and keys missing in both tables have none).
struct ClassifiedKey {
  std::uint16_t code = 0;
  std::optional<std::uint16_t> usage;
  bool operator==(const ClassifiedKey&) const = default;
};
ClassifiedKey classify_key(std::uint32_t vk, std::uint32_t scan, bool extended);

// What a hook does with one event.
struct HookVerdict {
  std::optional<LocalInput> event;
  bool swallow = false;
  bool operator==(const HookVerdict&) const = default;
};

// A low-level mouse hook record in the terms the decision needs.
struct MouseRecord {
  enum class Kind : std::uint8_t { Move, ButtonDown, ButtonUp, Wheel, HWheel, Other };
  Kind kind = Kind::Other;
  std::int32_t x = 0, y = 0;  // Move: the cursor position
  std::uint8_t button = 0;    // ButtonDown, ButtonUp: 0 to 4
  std::int16_t wheel = 0;     // Wheel, HWheel: the delta
};

// A raw mouse record: relative motion in device counts, or an absolute position on the
// 0..65535 grid of a screen `width` by `height` pixels.
struct RawMouseRecord {
  bool absolute = false;
  std::int32_t last_x = 0, last_y = 0;
  std::int32_t width = 0, height = 0;  // absolute only
};

// The state one capture thread keeps between hook calls.
class CaptureLogic {
public:
  explicit CaptureLogic(std::vector<HotkeyBinding> bindings = {}) { matcher_.set_bindings(std::move(bindings)); }

  // Replaces the hotkey bindings; keys being withheld and the modifier state stay.
  void set_bindings(std::vector<HotkeyBinding> bindings) { matcher_.set_bindings(std::move(bindings)); }

  // Keys are withheld from Windows in every mode but local. A reported key says whether the
  // desktop got it: the router keeps a press the desktop got from the laptop.
  HookVerdict keyboard(const ClassifiedKey& key, bool down, CaptureMode mode);
  // Mouse events are withheld in the remote mode only: in the viewer mode the PC keeps them.
  HookVerdict mouse(const MouseRecord& record, CaptureMode mode);
  // The motion a raw record stands for; none when it moved nothing. An absolute record gives
  // the pixel distance from the last absolute one (nothing for the first).
  std::optional<LocalInput> raw_motion(const RawMouseRecord& record);

  const PressedSets& keys() const { return keys_; }
  const PressedSets& buttons() const { return buttons_; }

private:
  HotkeyMatcher matcher_;
  PressedSets keys_;
  PressedSets buttons_;
  std::optional<std::pair<std::int32_t, std::int32_t>> last_abs_;
};

}  // namespace cv::platform::win
