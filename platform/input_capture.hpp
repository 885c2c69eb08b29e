#pragma once
// The low-level input hooks, as far as the engine core reaches them.
#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/sink.hpp"

namespace cv::platform {

// One captured local input event. Key codes are 16-bit HID codes: the keyboard page as is,
// the consumer page plus 0x100; 0x400 and above name no key.
struct LocalInput {
  struct Key {
    bool down = false;
    std::uint16_t hid = 0;
    // This machine's desktop got the key (the capture mode was local when it came). A capture
    // that cannot tell leaves it false, and the key goes where the router's state says.
    bool to_desktop = false;
    bool operator==(const Key&) const = default;
  };
  struct Pointer {  // cursor position, physical pixels of the virtual desktop
    std::int32_t x = 0, y = 0;
    bool operator==(const Pointer&) const = default;
  };
  struct RawMotion {  // device motion, also while the cursor is stuck at a desktop edge
    std::int32_t dx = 0, dy = 0;
    bool operator==(const RawMotion&) const = default;
  };
  struct Button {  // 0 left, 1 right, 2 middle, 3 first extra, 4 second extra
    std::uint8_t button = 0;
    bool down = false;
    bool operator==(const Button&) const = default;
  };
  struct Wheel {  // 120 per notch
    std::int32_t dx = 0, dy = 0;
    bool operator==(const Wheel&) const = default;
  };
  struct Hotkey {  // hotkey action index plus one
    std::uint32_t action = 0;
    bool operator==(const Hotkey&) const = default;
  };
  std::variant<Key, Pointer, RawMotion, Button, Wheel, Hotkey> event;
  bool operator==(const LocalInput&) const = default;
};

// Who gets the local keyboard and mouse: the PC, the laptop, or the focus viewer on the PC.
enum class CaptureMode : std::uint8_t { Local = 0, Remote = 1, Viewer = 2 };

// A hotkey as the capture thread matches it: the key and exactly these modifiers held.
struct HotkeyBinding {
  std::uint32_t action = 0;  // hotkey action index plus one: 1 to 9
  std::uint16_t usage = 0;   // keyboard usage of the key
  std::uint8_t mods = 0;     // Ctrl 1, Shift 2, Alt 4, Windows key 8
  bool operator==(const HotkeyBinding&) const = default;
};

class InputCapture {
public:
  virtual ~InputCapture() = default;
  // Starts the hooks; returns once they are set up or failed. Captured events go to the sink
  // in capture order. Fails while already started.
  virtual std::expected<void, PlatformError> start(Sink<LocalInput> sink) {
    (void)sink;
    return std::unexpected(PlatformError::unsupported("input capture"));
  }
  // Stores the capture mode the hooks obey from their next event on.
  virtual void set_remote(CaptureMode mode) { (void)mode; }
  // Hands a new binding list to the capture; a list given before start is used from the start.
  virtual void set_hotkeys(std::vector<HotkeyBinding> bindings) { (void)bindings; }
  // Moves the local cursor (physical pixels of the virtual desktop).
  virtual void warp_cursor(std::int32_t x, std::int32_t y) {
    (void)x;
    (void)y;
  }
  // Hides the system cursors everywhere, or restores them.
  virtual void set_cursor_visible(bool visible) { (void)visible; }
  // Ends the hooks and their thread, clears the remote state and restores hidden cursors.
  // Harmless when the capture is not running.
  virtual void stop() = 0;
};

}  // namespace cv::platform
