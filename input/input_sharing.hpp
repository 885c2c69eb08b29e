#pragma once
// Input sharing for one machine, by role: the PC (input source) routes its own keyboard and
// mouse and acts on nothing from the laptop but EdgeHit; the laptop injects what the PC sends
// and owns no router decisions (jump and cursor-lock requests do nothing there). The engine
// calls it on its loop and carries out what it returns.
#include <memory>
#include <optional>
#include <vector>

#include "input/inject.hpp"
#include "input/router.hpp"

namespace cv::input {

struct PeerInputResult {
  RouterActions actions;                          // PC: apply with forwarding
  std::vector<corvane::v1::InputEvent> send_back;  // laptop: queue unchanged on the input stream
  bool arm_tick = false;                          // laptop: schedule the 8 ms edge re-check
  std::optional<bool> became_active;              // laptop: control arrived (true) or left (false)
};

class InputSharing {
public:
  InputSharing(bool input_source, const RouterSettings& settings, const DeviceId& local_device,
               std::shared_ptr<platform::InputInjector> injector, std::shared_ptr<platform::ScreenSource> screens);

  bool input_source() const { return input_source_; }
  Router& router() { return router_; }
  const Router& router() const { return router_; }
  // Present on the laptop while a session runs.
  InjectState* inject() { return inject_ ? &*inject_ : nullptr; }

  // A session came up: the router starts from local; the laptop gets a fresh injecting state.
  RouterActions session_up(const DeviceId& partner);
  // The session ended (or is being torn down mid-crossing): the router goes local (apply the
  // result without forwarding) and every key and button injected here is released.
  RouterActions session_down();

  RouterActions on_local_input(const platform::LocalInput& event, SteadyTime now);
  PeerInputResult on_peer_input(const corvane::v1::InputEvent& event);
  std::vector<corvane::v1::InputEvent> on_input_tick();
  // UI requests; on the laptop they change nothing.
  RouterActions request_cursor_lock(bool locked, SteadyTime now);
  RouterActions request_jump(SteadyTime now);
  // Emergency: the router returns to local and this machine's injector lets go of everything.
  RouterActions emergency(SteadyTime now);

  void set_layout(const ScreenLayout& layout);

private:
  bool input_source_;
  Router router_;
  DeviceId local_device_;
  std::shared_ptr<platform::InputInjector> injector_;
  std::shared_ptr<platform::ScreenSource> screens_;
  std::optional<InjectState> inject_;
  bool tick_pending_ = false;
  bool session_ = false;
};

}  // namespace cv::input
