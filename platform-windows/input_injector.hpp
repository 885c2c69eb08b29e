#pragma once
// Synthetic input through SendInput. Keys go by scan code (or by virtual key for Pause and the
// consumer keys), every record carries the capture marker, and the keys and buttons injected
// down are remembered so that release_all can let go of them.
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include "platform/error.hpp"
#include "platform/input_injector.hpp"

namespace cv::platform::win {

// The Windows calls under the injector; tests replace them to see the records.
class InjectorSystem {
public:
  virtual ~InjectorSystem() = default;
  // The number of records injected.
  virtual UINT send_input(std::span<INPUT> records) = 0;
  virtual DWORD last_error() = 0;
  // Left, top, width and height of the virtual screen.
  virtual RECT virtual_screen() = 0;
  virtual std::optional<POINT> cursor_pos() = 0;
  virtual bool set_cursor_pos(int x, int y) = 0;
  virtual SHORT key_state(int vk) = 0;
};
std::shared_ptr<InjectorSystem> system_injector_calls();

// The record of one key event; none for a code without a virtual key or scan code.
std::optional<INPUT> key_record(std::uint16_t code, bool down);
// The absolute coordinate (0 to 65535) of a pixel on an axis of the virtual screen.
LONG absolute_coordinate(std::int32_t pixel, std::int32_t origin, std::int32_t size);

class WinInputInjector final : public InputInjector {
public:
  explicit WinInputInjector(std::shared_ptr<InjectorSystem> sys = system_injector_calls());
  ~WinInputInjector() override;

  void key(std::uint16_t code, bool down) override;
  void move_relative(std::int32_t dx, std::int32_t dy) override;
  void move_absolute(std::int32_t x, std::int32_t y) override;
  void button(MouseButton button, bool down) override;
  void wheel(std::int32_t dx, std::int32_t dy) override;
  void release_all() override;
  LockKeys lock_keys() override;

  // With on, the system's mouse acceleration is switched off and its settings kept; with off,
  // kept settings are written back.
  std::expected<void, PlatformError> set_mouse_acceleration(bool on);
  std::uint32_t send_failures() const { return send_failures_.load(); }

private:
  // Injects the records with one call; a short count is counted and logged at powers of two.
  // Returns whether all went in.
  bool send_inputs(std::span<INPUT> records);

  std::shared_ptr<InjectorSystem> sys_;
  std::mutex mu_;
  std::set<std::uint16_t> held_keys_;
  std::set<std::uint8_t> held_buttons_;
  std::optional<std::array<int, 3>> saved_mouse_;
  std::atomic<std::uint32_t> send_failures_{0};
};

}  // namespace cv::platform::win
