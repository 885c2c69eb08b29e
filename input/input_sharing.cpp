#include "input/input_sharing.hpp"

namespace cv::input {
namespace pb = corvane::v1;

InputSharing::InputSharing(bool input_source, const RouterSettings& settings, const DeviceId& local_device,
                           std::shared_ptr<platform::InputInjector> injector,
                           std::shared_ptr<platform::ScreenSource> screens)
    : input_source_(input_source), router_(settings, local_device), local_device_(local_device),
      injector_(std::move(injector)), screens_(std::move(screens)) {
  // The PC's entries into the laptop's screen carry its lock keys as they are at that moment.
  if (input_source_ && injector_) {
    router_.set_lock_reader([injector = injector_] {
      const auto k = injector->lock_keys();
      return LockToggles{k.caps, k.num, k.scroll};
    });
  }
}

RouterActions InputSharing::session_up(const DeviceId& partner) {
  session_ = true;
  tick_pending_ = false;
  // A stale crossing from before must not survive into the new session.
  auto out = router_.set_session(input_source_);
  if (!input_source_ && injector_ && screens_) {
    if (inject_) inject_->injector().release_all();
    inject_.emplace(injector_, screens_, local_device_, partner);
    inject_->set_layout(router_.layout());
  } else {
    inject_.reset();
  }
  return out;
}

RouterActions InputSharing::session_down() {
  session_ = false;
  tick_pending_ = false;
  auto out = router_.set_session(false);
  if (inject_) {
    inject_->injector().release_all();
    inject_.reset();
  }
  if (injector_) injector_->release_all();
  return out;
}

RouterActions InputSharing::on_local_input(const platform::LocalInput& event, SteadyTime now) {
  // The laptop captures nothing; its own keyboard and mouse stay with it.
  if (!input_source_) return {};
  return router_.route_input(event, now);
}

PeerInputResult InputSharing::on_peer_input(const pb::InputEvent& event) {
  PeerInputResult r;
  if (!session_ || event.ev_case() == pb::InputEvent::EV_NOT_SET) return r;
  if (input_source_) {
    // The laptop may only say that its pointer left its screens.
    if (event.ev_case() == pb::InputEvent::kEdgeHit) r.actions = router_.on_peer_edge_hit(event.edge_hit());
    return r;
  }
  if (!inject_) return r;
  const bool was_active = inject_->active();
  r.send_back = inject_->apply_peer_input(event);
  if (event.ev_case() == pb::InputEvent::kMouseRel && r.send_back.empty() && !tick_pending_) {
    tick_pending_ = true;
    r.arm_tick = true;
  }
  if (inject_->active() != was_active) r.became_active = inject_->active();
  return r;
}

std::vector<pb::InputEvent> InputSharing::on_input_tick() {
  tick_pending_ = false;
  if (!session_ || !inject_) return {};
  return inject_->flush_motion();
}

RouterActions InputSharing::request_cursor_lock(bool locked, SteadyTime now) {
  if (!input_source_ || locked == router_.cursor_locked()) return {};
  return router_.route_input({platform::LocalInput::Hotkey{hotkey_number(HotkeyAction::LockCursor)}}, now);
}

RouterActions InputSharing::request_jump(SteadyTime now) {
  if (!input_source_) return {};
  return router_.route_input({platform::LocalInput::Hotkey{hotkey_number(HotkeyAction::JumpOther)}}, now);
}

RouterActions InputSharing::emergency(SteadyTime now) {
  RouterActions out;
  if (input_source_) {
    out = router_.route_input({platform::LocalInput::Hotkey{hotkey_number(HotkeyAction::Emergency)}}, now);
    // Anything still away comes back.
    auto rest = router_.reset_to_local();
    std::ranges::move(rest, std::back_inserter(out));
  } else {
    out.emplace_back(act::Hotkey{HotkeyAction::Emergency});
  }
  if (injector_) injector_->release_all();
  return out;
}

void InputSharing::set_layout(const ScreenLayout& layout) {
  router_.set_layout(layout);
  if (inject_) inject_->set_layout(layout);
}

}  // namespace cv::input
