#pragma once
// Synthetic keyboard and mouse input on this machine. The injector remembers which keys and
// buttons it holds down, so that `release_all` can let go of all of them at once.
#include <cstdint>

namespace cv::platform {

// Every event the system injects carries this value as its extra information, so that the
// system's own capture hooks let it pass instead of capturing it again. Identical in every
// program that injects or captures input.
inline constexpr std::uint32_t kCaptureMarker = 0x43564B4E;

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2, Extra1 = 3, Extra2 = 4 };

struct LockKeys {
  bool caps = false;
  bool num = false;
  bool scroll = false;
  bool operator==(const LockKeys&) const = default;
};

class InputInjector {
public:
  virtual ~InputInjector() = default;
  // A 16-bit HID key code; a code that names no key is not injected and not held.
  virtual void key(std::uint16_t code, bool down) = 0;
  // Relative motion; the system applies its pointer speed to it.
  virtual void move_relative(std::int32_t dx, std::int32_t dy) = 0;
  // To a point of the virtual desktop, in pixels.
  virtual void move_absolute(std::int32_t x, std::int32_t y) = 0;
  virtual void button(MouseButton button, bool down) = 0;
  // dx horizontal, dy vertical, 120 per notch.
  virtual void wheel(std::int32_t dx, std::int32_t dy) = 0;
  // Lets go of every key and button injected down and not yet up.
  virtual void release_all() = 0;
  virtual LockKeys lock_keys() = 0;
};

}  // namespace cv::platform
