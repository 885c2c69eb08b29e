#pragma once
// Injection that follows the input desktop: while a secure desktop (logon, lock screen,
// elevation prompt) receives input, each event goes to the service's helper, which runs there;
// otherwise to the platform injector. Keys held on the side being left are released at each
// switch. Also the start-up release of keys the system still reports as pressed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "platform/input_injector.hpp"

namespace cv::input {

class DesktopProbe {
public:
  virtual ~DesktopProbe() = default;
  virtual bool input_desktop_is_secure() = 0;
};

// The input requests the helper takes, in the injector's terms.
namespace helper {
struct Key {
  std::uint16_t code = 0;
  bool down = false;
};
struct MoveRelative {
  std::int32_t dx = 0, dy = 0;
};
struct MoveAbsolute {
  std::int32_t x = 0, y = 0;
};
struct Button {
  platform::MouseButton button = platform::MouseButton::Left;
  bool down = false;
};
struct Wheel {
  std::int32_t dx = 0, dy = 0;
};
struct ReleaseAll {};
}  // namespace helper
using HelperInput =
    std::variant<helper::Key, helper::MoveRelative, helper::MoveAbsolute, helper::Button, helper::Wheel, helper::ReleaseAll>;

class HelperSink {
public:
  virtual ~HelperSink() = default;
  // True when the request was written to the helper.
  virtual bool send(const HelperInput& request) = 0;
};

class SecureInjector final : public platform::InputInjector {
public:
  SecureInjector(std::shared_ptr<platform::InputInjector> inner, std::shared_ptr<DesktopProbe> probe,
                 std::shared_ptr<HelperSink> sink, const Clock& clock);

  void key(std::uint16_t code, bool down) override { follow({helper::Key{code, down}}); }
  void move_relative(std::int32_t dx, std::int32_t dy) override { follow({helper::MoveRelative{dx, dy}}); }
  void move_absolute(std::int32_t x, std::int32_t y) override { follow({helper::MoveAbsolute{x, y}}); }
  void button(platform::MouseButton b, bool down) override { follow({helper::Button{b, down}}); }
  void wheel(std::int32_t dx, std::int32_t dy) override { follow({helper::Wheel{dx, dy}}); }
  void release_all() override;
  platform::LockKeys lock_keys() override { return inner_->lock_keys(); }

private:
  void follow(const HelperInput& request);
  void inject_locally(const HelperInput& request);

  std::shared_ptr<platform::InputInjector> inner_;
  std::shared_ptr<DesktopProbe> probe_;
  std::shared_ptr<HelperSink> sink_;
  const Clock& clock_;
  std::mutex mu_;
  std::optional<Clock::steady::time_point> last_check_;
  bool secure_ = false;
  bool sent_via_helper_ = false;
  std::atomic<bool> warned_{false};
};

// ---- Keys left pressed by an earlier run ---------------------------------------------------

// One release record: a mouse button up, or a key up by virtual key and scan code.
struct StuckRelease {
  enum class Kind : std::uint8_t { Mouse, Keyboard } kind = Kind::Keyboard;
  std::uint8_t vk = 0;
  // Mouse: which button (left, right, middle, first or second extra).
  platform::MouseButton button = platform::MouseButton::Left;
  // Keyboard: the scan code (low byte) and whether it is an extended key.
  std::uint16_t scan = 0;
  bool extended = false;
  bool operator==(const StuckRelease&) const = default;
};

// The virtual keys asked for: 1..254 without the generic Shift, Ctrl and Alt (their left and
// right codes are asked instead) and without the process-key and packet codes.
std::vector<std::uint8_t> stuck_key_candidates();

// The releases for the keys found down, in ascending order with the modifiers last (so that a
// held Ctrl+C lets go of C before Ctrl). `scan_ex` gives the extended scan code of a virtual
// key (0xE0 in the high byte for an extended key).
std::vector<StuckRelease> plan_stuck_key_release(std::vector<std::uint8_t> down,
                                                 const std::function<std::uint16_t(std::uint8_t)>& scan_ex);

// What the start-up release needs of the system.
class KeyStateSystem {
public:
  virtual ~KeyStateSystem() = default;
  virtual bool key_down(std::uint8_t vk) = 0;
  virtual std::uint16_t scan_code_ex(std::uint8_t vk) = 0;
  // Injects all records at once (each marked with the capture marker); returns how many went in.
  virtual std::uint32_t send(const std::vector<StuckRelease>& records) = 0;
};

// Releases every key and mouse button the system still reports as pressed; logs what it did.
void release_stuck_keys(KeyStateSystem& system);

}  // namespace cv::input
