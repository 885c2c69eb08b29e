#pragma once
// The PC's input router: decides, event by event, whether local input stays on the PC or goes
// to the laptop, when the pointer crosses a shared edge, and when control comes back. It never
// acts itself; every operation returns the ordered actions for the engine to carry out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "corvane/v1/input.pb.h"
#include "input/hotkeys.hpp"
#include "input/layout.hpp"
#include "input/screen.hpp"
#include "platform/input_capture.hpp"

namespace cv::input {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace act {
struct Send {  // to the laptop on the input stream
  corvane::v1::InputEvent event;
};
struct SetRemote {
  platform::CaptureMode mode = platform::CaptureMode::Local;
};
struct WarpCursor {
  std::int32_t x = 0, y = 0;
};
struct Location {  // 0 the pointer is on the PC, 1 on the laptop
  std::uint8_t where = 0;
};
struct Hotkey {
  HotkeyAction action = HotkeyAction::FocusCycle;
};
}  // namespace act

using RouterAction = std::variant<act::Send, act::SetRemote, act::WarpCursor, act::Location, act::Hotkey>;
using RouterActions = std::vector<RouterAction>;

// Short texts for logs and tests: "SetRemote(1)", "Send Enter(3 0.5 1 000)", "Location(1)".
std::string describe(const corvane::v1::InputEvent& e);
std::string describe(const RouterAction& a);
std::vector<std::string> describe(const RouterActions& list);

// Modifier bits: Ctrl 1, Shift 2, Alt 4.
constexpr std::uint8_t kModCtrl = 1, kModShift = 2, kModAlt = 4, kModWin = 8;

struct RouterSettings {
  std::chrono::nanoseconds switch_delay{0};
  std::int32_t corner_margin = 8;
  bool double_bump = false;
  std::uint8_t required_modifiers = 0;

  // Exactly "ctrl", "shift" or "alt" require that modifier; any other text none.
  static RouterSettings from_config(const config::InputConfig& c);
};

// Where the focus viewer shows the laptop's picture on the PC (PC desktop pixels).
struct ViewerRect {
  DeviceId device{};
  std::uint32_t screen_id = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
};

struct LockToggles {
  bool caps = false, num = false, scroll = false;
};

class Router {
public:
  Router(const RouterSettings& settings, const DeviceId& local_device);

  void set_settings(const RouterSettings& s) { settings_ = s; }
  void set_screens(std::vector<Screen> screens) { local_screens_ = std::move(screens); }
  void set_layout(ScreenLayout layout) { layout_ = std::move(layout); }
  // Where an entry into the partner's screen reads this machine's lock keys: at the entry
  // itself, so that a Caps Lock pressed just before the crossing is part of it. Without a
  // reader the entry carries all of them off.
  void set_lock_reader(std::function<LockToggles()> read) { read_locks_ = std::move(read); }

  // Whether a session to the partner exists. Without one nothing crosses (no edge crossing,
  // no jump, no viewer), so input can never be sent away to nobody. Every change of the
  // session puts the router back to local and forgets a half-done crossing; the returned
  // actions are what that takes (apply them without forwarding).
  RouterActions set_session(bool up);

  RouterActions route_input(const platform::LocalInput& event, SteadyTime now);
  RouterActions on_peer_edge_hit(const corvane::v1::EdgeHit& hit);
  RouterActions set_viewer_rect(std::optional<ViewerRect> rect);
  RouterActions set_viewer_mode(std::uint8_t mode);
  RouterActions reset_to_local();

  bool remote() const { return remote_; }
  bool in_viewer() const { return in_viewer_; }
  bool cursor_locked() const { return cursor_locked_; }
  bool session() const { return session_; }
  std::uint8_t modifiers() const { return modifiers_; }
  std::optional<std::pair<std::int32_t, std::int32_t>> last_pointer() const { return last_pointer_; }
  const ScreenLayout& layout() const { return layout_; }

private:
  RouterActions hotkey(std::uint32_t number);
  RouterActions leave_list();
  void forward(const platform::LocalInput& event, RouterActions& out) const;
  // A key press this machine's desktop already got while the input is away: true when it
  // stays here (a lock key it toggled is then set on the partner to match).
  bool kept_home(const platform::LocalInput& event, RouterActions& out) const;
  // The PC edge crossed, or None when the pointer stays.
  Edge crossing_rule(std::int32_t x, std::int32_t y, SteadyTime now, RouterActions& out);
  RouterActions cross_to(const DeviceId& device, std::uint32_t screen_id, float rel_pos, Edge edge);
  RouterActions pointer_in_viewer(std::int32_t x, std::int32_t y);
  RouterActions return_to_local_actions(std::optional<std::pair<std::int32_t, std::int32_t>> warp);
  corvane::v1::InputEvent enter_event(std::uint32_t screen_id, float rel_pos, Edge edge) const;

  RouterSettings settings_;
  ScreenLayout layout_;
  std::vector<Screen> local_screens_;
  DeviceId local_device_{};
  bool session_ = false;
  bool remote_ = false;
  DeviceId remote_device_{};
  std::uint32_t remote_screen_ = 0;
  std::optional<ViewerRect> viewer_;
  std::uint8_t viewer_mode_ = 2;
  bool in_viewer_ = false;
  Edge pending_edge_ = Edge::None;
  SteadyTime pending_since_{};
  Edge bump_edge_ = Edge::None;
  SteadyTime bump_at_{};
  bool at_edge_since_bump_ = false;
  std::vector<std::uint16_t> held_keys_;  // sorted
  std::uint8_t modifiers_ = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> last_pointer_;
  bool cursor_locked_ = false;
  std::function<LockToggles()> read_locks_;
  // The PC edge a pointer position just crossed. The capture reports one mouse movement as its
  // new position and then as raw motion; the raw motion of the crossing movement itself must not
  // reach the laptop, or its cursor would start past the entry point.
  Edge crossing_motion_ = Edge::None;
};

}  // namespace cv::input
