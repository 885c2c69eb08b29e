#pragma once
// A simulated desktop for one agent: screens with positions and DPI, a cursor that stays on
// them, lock keys, and what injection holds down. Three facilities work on it as the real
// ones work on Windows: a screen source, an injector (which records every call) and an input
// capture fed by a scripted user at real rates.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "platform-sim/sim_facilities.hpp"
#include "platform/hotkey_matcher.hpp"
#include "platform/input_capture.hpp"
#include "platform/input_injector.hpp"
#include "platform/pressed_keys.hpp"
#include "platform/screen_source.hpp"

namespace cv::platform::sim {

class SimDesktop {
public:
  explicit SimDesktop(std::vector<ScreenInfo> screens);

  std::vector<ScreenInfo> screens() const;
  // Replaces the monitors (the cursor is kept on them) and tells the display watchers.
  void set_screens(std::vector<ScreenInfo> screens);
  std::expected<void, PlatformError> watch(Sink<ScreenChange> sink);

  CursorPos cursor() const;
  // Moves the cursor; a point off every monitor lands on the nearest one, as on Windows.
  void set_cursor(std::int32_t x, std::int32_t y);
  // Relative motion: the cursor moves and stops at the desktop's outer edges.
  void move_cursor(std::int32_t dx, std::int32_t dy);

  LockKeys lock_keys() const;
  void set_lock_keys(LockKeys k);
  // A key press that reached the desktop: a lock key toggles its lock, as the system does it.
  void key_pressed(std::uint16_t code);

  // What injection holds down now.
  std::set<std::uint16_t> held_keys() const;
  std::set<MouseButton> held_buttons() const;
  bool nothing_held() const;

  // Injection bookkeeping, used by SimInjector.
  void inject_key(std::uint16_t code, bool down);
  void inject_button(MouseButton b, bool down);
  std::pair<std::set<std::uint16_t>, std::set<MouseButton>> take_held();

  bool cursor_visible() const;
  void set_cursor_visible(bool v);

  // Top-level windows, as far as the pointer goes: the topmost window whose client area holds
  // the cursor hears of each cursor move there (in client pixels), and once when the cursor
  // left it, as a window hears WM_MOUSEMOVE and WM_MOUSELEAVE. A window also hears of the
  // cursor when it opens under it or the window above it closes. Handlers run under the
  // desktop's lock and must not call back into the desktop.
  struct PointerMessage {
    bool inside = false;
    std::int32_t x = 0, y = 0;  // client pixels, when inside
  };
  using PointerHandler = std::function<void(const PointerMessage&)>;
  // Opens a window over all others with its client area at `client`; returns its id (never 0).
  std::uint64_t open_window(ScreenRect client, PointerHandler on_pointer);
  // Closes it; its handler is not called once this returns. Unknown ids are ignored.
  void close_window(std::uint64_t id);
  // Where the system puts the client area of a new ordinary window of this size: below the
  // title bar of its default place near the primary monitor's top-left corner.
  ScreenRect default_window_place(std::uint32_t w, std::uint32_t h) const;
  static constexpr std::int32_t kDefaultWindowLeft = 40, kDefaultWindowTop = 80;

  // Counts the changes of what the desktop, its capture and its injector show (cursor, held
  // keys and buttons, capture mode, injected calls), so that an observer waits for the next
  // one instead of looking again and again.
  std::uint64_t changes() const;
  void note_change();
  // Waits until the count is no longer `seen` or `until` has passed; returns the count.
  std::uint64_t wait_change(std::uint64_t seen, std::chrono::steady_clock::time_point until) const;

private:
  struct Window {
    std::uint64_t id = 0;
    ScreenRect client;
    PointerHandler on_pointer;
  };
  CursorPos clamp_locked(std::int64_t x, std::int64_t y) const;
  void toggle_lock_locked(std::uint16_t code);
  // Tells the windows where the cursor is now.
  void pointer_moved_locked();

  mutable std::mutex mu_;
  std::vector<ScreenInfo> screens_;
  CursorPos cursor_;
  LockKeys locks_;
  std::set<std::uint16_t> keys_;
  std::set<MouseButton> buttons_;
  bool cursor_visible_ = true;
  Watchers<ScreenChange> watchers_;
  std::vector<Window> windows_;  // bottom to top
  std::uint64_t hovered_ = 0;    // the window the cursor is over, 0 for none
  std::uint64_t next_window_ = 1;
  mutable std::mutex change_mu_;  // taken alone or last, never around mu_
  mutable std::condition_variable change_cv_;
  std::uint64_t changes_ = 0;
};

class SimDesktopScreens final : public ScreenSource {
public:
  explicit SimDesktopScreens(std::shared_ptr<SimDesktop> desktop) : desktop_(std::move(desktop)) {}
  std::vector<ScreenInfo> screens() const override { return desktop_->screens(); }
  std::expected<void, PlatformError> watch(Sink<ScreenChange> sink) override { return desktop_->watch(std::move(sink)); }
  CursorPos cursor_pos() const override { return desktop_->cursor(); }
  std::optional<ScreenRect> monitor_rect(const ScreenInfo& screen) const override;
  const std::shared_ptr<SimDesktop>& desktop() const { return desktop_; }

private:
  std::shared_ptr<SimDesktop> desktop_;
};

// One injector call as it was made.
struct InjectedCall {
  enum class Op : std::uint8_t { Key, MoveRelative, MoveAbsolute, Button, Wheel, ReleaseAll } op = Op::Key;
  std::int32_t a = 0, b = 0;  // key code and down, dx and dy, x and y, button and down
  bool operator==(const InjectedCall&) const = default;
};
std::string to_string(const InjectedCall& c);

class SimInjector final : public InputInjector {
public:
  explicit SimInjector(std::shared_ptr<SimDesktop> desktop) : desktop_(std::move(desktop)) {}
  void key(std::uint16_t code, bool down) override;
  void move_relative(std::int32_t dx, std::int32_t dy) override;
  void move_absolute(std::int32_t x, std::int32_t y) override;
  void button(MouseButton button, bool down) override;
  void wheel(std::int32_t dx, std::int32_t dy) override;
  void release_all() override;
  LockKeys lock_keys() override { return desktop_->lock_keys(); }

  std::vector<InjectedCall> calls() const;
  void clear_calls();
  // The calls made since the last take (or clear), oldest first; the record starts afresh.
  std::vector<InjectedCall> take_calls();

private:
  void record(InjectedCall c);
  std::shared_ptr<SimDesktop> desktop_;
  mutable std::mutex mu_;
  std::vector<InjectedCall> calls_;
};

// What the user does at the simulated machine.
namespace user {
struct Move {  // mouse motion in device counts
  std::int32_t dx = 0, dy = 0;
};
struct Key {
  std::uint16_t hid = 0;
  bool down = false;
};
struct Button {
  std::uint8_t button = 0;
  bool down = false;
};
struct Wheel {
  std::int32_t dx = 0, dy = 0;
};
}  // namespace user
using UserAction = std::variant<user::Move, user::Key, user::Button, user::Wheel>;

// The capture facility of the simulated desktop: the hooks see each user action, match the
// hotkeys, decide by the capture mode whether the desktop still gets it, and report it.
class SimCapture final : public InputCapture {
public:
  explicit SimCapture(std::shared_ptr<SimDesktop> desktop) : desktop_(std::move(desktop)) {}
  std::expected<void, PlatformError> start(Sink<LocalInput> sink) override;
  void stop() override;
  void set_remote(CaptureMode mode) override;
  void set_hotkeys(std::vector<HotkeyBinding> bindings) override;
  void warp_cursor(std::int32_t x, std::int32_t y) override { desktop_->set_cursor(x, y); }
  void set_cursor_visible(bool visible) override { desktop_->set_cursor_visible(visible); }

  // The user acts; returns whether the desktop itself received the action.
  bool feed(const UserAction& action);
  bool running() const;
  CaptureMode mode() const;
  // Keys the desktop (not the partner) saw go down and not yet up.
  std::set<std::uint16_t> desktop_keys() const;

private:
  void emit(const LocalInput& e);

  std::shared_ptr<SimDesktop> desktop_;
  mutable std::mutex mu_;
  std::optional<Sink<LocalInput>> sink_;
  std::optional<std::vector<HotkeyBinding>> pending_;
  HotkeyMatcher matcher_;
  PressedSets keys_, buttons_;
  CaptureMode mode_ = CaptureMode::Local;
};

// A script of user actions at times from its start; played against a clock, so tests step it
// with a manual clock and the demo plays it at real rates on a thread.
class UserScript {
public:
  struct Step {
    std::chrono::nanoseconds at{0};
    UserAction action;
  };
  UserScript& at(std::chrono::nanoseconds t, UserAction a);
  // `count` motions of (dx, dy) at `hz` per second from `start`.
  UserScript& motion(std::chrono::nanoseconds start, std::int32_t dx, std::int32_t dy, unsigned hz, unsigned count);
  UserScript& tap(std::chrono::nanoseconds start, std::uint16_t hid, std::chrono::nanoseconds hold = std::chrono::milliseconds(40));
  const std::vector<Step>& steps() const { return steps_; }
  std::chrono::nanoseconds duration() const { return steps_.empty() ? std::chrono::nanoseconds{0} : steps_.back().at; }

private:
  std::vector<Step> steps_;  // sorted by time, stable
};

class ScriptPlayer {
public:
  ScriptPlayer(UserScript script, std::shared_ptr<SimCapture> capture, const Clock& clock);
  ~ScriptPlayer();
  // Feeds every step due at the clock's current time; returns how many were fed.
  std::size_t pump();
  bool done() const;
  // Plays the rest on a thread of its own at real rates (sleeps until each step).
  void play_in_background();
  void stop();

private:
  UserScript script_;
  std::shared_ptr<SimCapture> capture_;
  const Clock& clock_;
  Clock::steady::time_point start_;
  mutable std::mutex mu_;
  std::size_t next_ = 0;
  std::jthread thread_;
};

}  // namespace cv::platform::sim
