#include "engine/input_control.hpp"

#include <algorithm>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "config/hotkeys.hpp"
#include "engine/log.hpp"
#include "engine/loop.hpp"
#include "engine/ops.hpp"
#include "input/captured_input.hpp"
#include "input/hotkeys.hpp"
#include "platform/input_capture.hpp"
#include "platform/input_injector.hpp"

namespace cv::engine {

namespace {
namespace pb = corvane::v1;
using input::HotkeyAction;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool is_pc(const Engine& e) { return e.config.device.input_source; }

input::DeviceId device_of(std::string_view text) { return input::parse_device_id(text).value_or(input::DeviceId{}); }

std::vector<input::Screen> local_screens(const Engine& e) { return input::from_platform(e.local_screens); }

void post_osd(Engine& e, ui::OsdIcon icon, std::string text) {
  e.ui_push.push_event(std::make_shared<const ui::UiEvent>(ui::ev::Osd{icon, std::move(text)}));
}

void send_input(Engine& e, pb::InputEvent event) {
  if (e.session && e.session->link) e.session->link->send_input_event(std::move(event));
}

void queue_input(Engine& e, std::vector<pb::InputEvent> events) {
  if (!e.session || !e.session->link) return;
  for (auto& ev : events) e.session->link->queue_input(std::move(ev));
}

void location_change(Engine& e, std::uint8_t where) {
  if (where == 0) {
    if (e.hooks.pointer_arrived) e.hooks.pointer_arrived(e);
    post_osd(e, ui::OsdIcon::monitor, e.config.device.name);
  } else {
    post_osd(e, ui::OsdIcon::laptop, e.session ? e.session->hello.name() : std::string());
  }
  e.dirty = true;
}

void emergency_steps(Engine& e) {
  auto& c = input_control(e);
  c.cursor_lock_shown = false;
  post_osd(e, ui::OsdIcon::alert, "Notfall: alles lokal");
  auto& router = input_sharing(e).router();
  if (router.remote() || router.in_viewer()) apply_router_actions(e, router.reset_to_local(), true);
  if (e.platform.input_injector) e.platform.input_injector->release_all();
  if (e.hooks.stop_focus_with_notice) e.hooks.stop_focus_with_notice(e, true);
}

void run_hotkey(Engine& e, HotkeyAction action) {
  switch (action) {
    case HotkeyAction::LockCursor: {
      auto& c = input_control(e);
      c.cursor_lock_shown = input_sharing(e).router().cursor_locked();
      post_osd(e, ui::OsdIcon::lock, c.cursor_lock_shown ? "Cursor gesperrt" : "Cursor frei");
      return;
    }
    case HotkeyAction::JumpOther: return;  // the router made the crossing or the return itself
    case HotkeyAction::Emergency: emergency_steps(e); return;
    default:
      if (e.hooks.feature_hotkey) (void)e.hooks.feature_hotkey(e, input::hotkey_number(action));
      return;
  }
}

asio::awaitable<void> input_task(EventSender tx) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kInputTickDelay);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  (void)tx.send(EngineEvent(ev::InputTick{}));  // a closed engine drops the tick
}

// The partner's clock minus ours, from the heartbeat sample with the smallest round trip.
void latency_sample(Engine& e, const pb::InputEvent& event) {
  switch (event.ev_case()) {
    case pb::InputEvent::kKey:
    case pb::InputEvent::kMouseRel:
    case pb::InputEvent::kMouseAbs:
    case pb::InputEvent::kMouseButton:
    case pb::InputEvent::kWheel: break;
    default: return;
  }
  if (e.clock_samples.empty()) return;
  const auto best = std::ranges::min_element(e.clock_samples, {}, [](const auto& s) { return s.first; });
  const std::int64_t offset = best->second;
  const std::uint64_t ts = event.ts_us();
  std::uint64_t sent;
  if (offset >= 0) {
    const auto o = static_cast<std::uint64_t>(offset);
    sent = ts > o ? ts - o : 0;
  } else {
    const std::uint64_t o = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    sent = ts > std::numeric_limits<std::uint64_t>::max() - o ? std::numeric_limits<std::uint64_t>::max() : ts + o;
  }
  const std::uint64_t now = process_time_us(*e.clock);
  const std::uint64_t latency = now >= sent ? now - sent : 0;
  e.input_latency_ring.push_back(std::min<std::uint64_t>(latency, std::numeric_limits<std::uint32_t>::max()));
  while (e.input_latency_ring.size() > kInputLatencySamples) e.input_latency_ring.pop_front();
}

void on_local_input(Engine& e, const ev::LocalInput& li) {
  if (!li.record) return;
  auto out = input_sharing(e).on_local_input(li.record->input, e.now());
  if (!out.empty()) apply_router_actions(e, out, true);
}

void on_peer_input(Engine& e, const ev::PeerInput& pi) {
  if (!e.session || e.session->id() != pi.session_id) return;  // a replaced session's input
  if (pi.input.ev_case() == pb::InputEvent::EV_NOT_SET) return;
  auto& sharing = input_sharing(e);
  // Only input that is injected here is measured; the PC acts on nothing else.
  if (!sharing.input_source()) latency_sample(e, pi.input);
  auto r = sharing.on_peer_input(pi.input);
  if (sharing.input_source()) {
    if (pi.input.has_edge_hit()) apply_router_actions(e, r.actions, true);
    return;
  }
  queue_input(e, std::move(r.send_back));
  if (r.arm_tick) asio::co_spawn(e.executor, input_task(e.events), asio::detached);
  if (r.became_active) {
    e.injecting = *r.became_active;
    if (*r.became_active) {
      if (e.hooks.pointer_arrived) e.hooks.pointer_arrived(e);
      post_osd(e, ui::OsdIcon::laptop, e.config.device.name);
    }
    e.dirty = true;
  }
}

void on_input_tick(Engine& e) {
  auto out = input_sharing(e).on_input_tick();
  if (e.session) queue_input(e, std::move(out));
}

void on_screens_changed_input(Engine& e) {
  // The engine core has re-read the monitors, updated the Hello and told the partner.
  input_sharing(e).router().set_screens(local_screens(e));
  refresh_layout(e, false);
  e.dirty = true;
}

bool on_control(Engine& e, const ev::Control& c) {
  switch (c.msg.msg_case()) {
    case pb::Control::kScreensUpdate:
      if (!e.session) return true;
      e.session->partner_screens.assign(c.msg.screens_update().screens().begin(), c.msg.screens_update().screens().end());
      refresh_layout(e, false);
      return true;
    case pb::Control::kLayout: {
      // Only the PC arranges the screens; a layout sent to it is not taken.
      if (is_pc(e)) return true;
      auto& ctl = input_control(e);
      ctl.received_placements.clear();
      for (const auto& p : c.msg.layout().placements())
        ctl.received_placements.push_back({p.device_id(), p.screen_id(), p.x(), p.y()});
      ctl.received_revision = c.msg.layout().revision();
      refresh_layout(e, false);
      return true;
    }
    default: return false;
  }
}

void on_session_started(Engine& e) {
  auto& c = input_control(e);
  // The role may have changed since the last session: start with state made for this one.
  if (c.sharing && c.sharing->input_source() != is_pc(e)) {
    apply_router_actions(e, c.sharing->session_down(), false);
    c.sharing.reset();
  }
  auto& sharing = input_sharing(e);
  sharing.router().set_settings(input::RouterSettings::from_config(e.config.input));
  const auto partner = e.session ? device_of(e.session->hello.device_id()) : input::DeviceId{};
  apply_router_actions(e, sharing.session_up(partner), false);
  sharing.router().set_screens(local_screens(e));
  refresh_layout(e, true);
  if (is_pc(e) && e.config.input.enabled) register_hotkeys(e);
}

void on_session_ended(Engine& e) {
  auto& sharing = input_sharing(e);
  const bool away = sharing.router().remote() || sharing.router().in_viewer();
  // Leave is not sent: the session is gone. The injected keys and buttons are let go of here.
  apply_router_actions(e, sharing.session_down(), false);
  stop_capture(e);
  refresh_layout(e, false);
  if (away) post_osd(e, ui::OsdIcon::alert, "Verbindung verloren – Eingabe zurück am PC");
}

}  // namespace

InputControl& input_control(Engine& e) {
  if (!e.input) e.input = std::make_shared<InputControl>();
  return *e.input;
}

input::InputSharing& input_sharing(Engine& e) {
  auto& c = input_control(e);
  if (!c.sharing) {
    c.sharing.emplace(is_pc(e), input::RouterSettings::from_config(e.config.input), device_of(e.device_id),
                      e.platform.input_injector, e.platform.screens);
    c.sharing->router().set_screens(local_screens(e));
    c.sharing->set_layout(c.layout);
  }
  return *c.sharing;
}

// The flags the state snapshot shows: where the shared input is and whether the lock holds.
void sync_input_flags(Engine& e) {
  const auto& sharing = input_sharing(e);
  e.input_remote = sharing.input_source() && sharing.router().remote();
  e.cursor_locked = cursor_lock_shown(e);
}

void apply_router_actions(Engine& e, const input::RouterActions& actions, bool forward) {
  const auto& capture = e.platform.input_capture;
  for (const auto& action : actions) {
    std::visit(Overloaded{
                   [&](const input::act::Send& s) {
                     if (forward || s.event.has_leave()) send_input(e, s.event);
                   },
                   [&](const input::act::SetRemote& m) {
                     if (capture) capture->set_remote(m.mode);
                   },
                   [&](const input::act::WarpCursor& w) {
                     if (capture) capture->warp_cursor(w.x, w.y);
                   },
                   [&](const input::act::Location& l) { location_change(e, l.where); },
                   [&](const input::act::Hotkey& h) { run_hotkey(e, h.action); },
               },
               action);
  }
  sync_input_flags(e);
  e.dirty = true;
}

void register_hotkeys(Engine& e) {
  if (e.capture_running) return;
  const auto capture = e.platform.input_capture;
  if (!capture) return;
  auto [tx, rx] = UnboundedMpsc<platform::LocalInput>::create();
  const auto resolved = input::resolve_hotkeys(e.config.hotkeys);
  for (const auto& c : resolved.conflicts) {
    log().warn("hotkey conflict, second binding ignored a={} b={}", config::kHotkeyActions.at(c.first).name,
               config::kHotkeyActions.at(c.second).name);
  }
  capture->set_hotkeys(input::to_capture_bindings(resolved.bindings));
  if (auto r = capture->start(channel_sink<platform::LocalInput>(std::move(tx))); !r) {
    const auto text = r.error().display();
    log().error("input capture failed to start: {}", text);
    e.add_warning("capture_failed", "Eingabe-Erfassung konnte nicht gestartet werden: " + text);
    return;
  }
  asio::co_spawn(e.executor,
                 pump<platform::LocalInput>(std::move(rx), e.events,
                                            [](platform::LocalInput in) {
                                              return EngineEvent(ev::LocalInput{
                                                  std::make_shared<const input::CapturedInput>(input::CapturedInput{in})});
                                            }),
                 asio::detached);
  e.capture_running = true;
  e.dirty = true;
}

void stop_capture(Engine& e) {
  if (!e.capture_running) return;
  if (const auto& capture = e.platform.input_capture) {
    capture->set_remote(platform::CaptureMode::Local);
    capture->stop();
  }
  e.capture_running = false;
  e.dirty = true;
}

void refresh_layout(Engine& e, bool announce) {
  auto& c = input_control(e);
  auto& sharing = input_sharing(e);
  if (!e.session) {
    c.layout = {};
    sharing.set_layout(c.layout);
    return;
  }
  const input::DeviceScreens local{device_of(e.device_id), local_screens(e)};
  input::DeviceScreens partner{device_of(e.session->hello.device_id()), {}};
  for (const auto& s : e.session->partner_screens) partner.screens.push_back(input::from_wire(s));
  std::vector<config::PlacementConfig> placements;
  std::uint64_t revision = 0;
  bool appended = false;
  if (is_pc(e)) {
    auto& saved = e.config.layout.placement;
    // Without local screens nothing sensible can be proposed (auto-place gives nothing then).
    const auto missing =
        input::missing_placements(input::auto_place(local, partner, input::default_side(e.config.layout.default_side)), saved);
    if (!missing.empty()) {
      saved.insert(saved.end(), missing.begin(), missing.end());
      ++e.config.layout.revision;
      appended = true;
      (void)save_config(e);
    }
    placements = saved;
    revision = e.config.layout.revision;
  } else {
    placements = c.received_placements;
    revision = c.received_revision;
  }
  c.layout = input::layout_in_dips({local, partner}, placements, revision);
  sharing.set_layout(c.layout);
  if ((announce || appended) && is_pc(e)) {
    pb::Control msg;
    auto* up = msg.mutable_layout();
    for (const auto& p : placements) {
      auto* w = up->add_placements();
      w->set_device_id(p.device_id);
      w->set_screen_id(p.screen_id);
      w->set_x(p.x);
      w->set_y(p.y);
    }
    up->set_revision(revision);
    send_control(e, std::move(msg));
  }
  e.dirty = true;
}

InputLatencyStats input_latency_stats(const Engine& e) {
  if (e.input_latency_ring.empty()) return {};
  std::vector<std::uint32_t> v;
  v.reserve(e.input_latency_ring.size());
  for (auto x : e.input_latency_ring) v.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(x, UINT32_MAX)));
  std::ranges::sort(v);
  const std::size_t n = v.size();
  // round(q × (n − 1)), halves away from zero, in integers so no index is off by a rounding error.
  const std::size_t p50 = n / 2;
  const std::size_t p95 = (95 * (n - 1) + 50) / 100;
  return {v[p50], v[p95], v[n - 1]};
}

void request_cursor_lock(Engine& e, bool locked) {
  auto out = input_sharing(e).request_cursor_lock(locked, e.now());
  if (!out.empty()) apply_router_actions(e, out, true);
}

void request_jump_to_other_device(Engine& e) {
  auto out = input_sharing(e).request_jump(e.now());
  if (!out.empty()) apply_router_actions(e, out, true);
}

void emergency_release(Engine& e) { apply_router_actions(e, input_sharing(e).emergency(e.now()), true); }

void set_input_enabled(Engine& e, bool enabled) {
  e.config.input.enabled = enabled;
  if (enabled) {
    if (e.session && is_pc(e)) register_hotkeys(e);
  } else {
    apply_router_actions(e, input_sharing(e).router().reset_to_local(), true);
    stop_capture(e);
  }
  e.dirty = true;
}

void input_settings_changed(Engine& e, const config::HotkeyMap& previous_hotkeys) {
  input_sharing(e).router().set_settings(input::RouterSettings::from_config(e.config.input));
  if (e.capture_running && e.config.hotkeys != previous_hotkeys && e.platform.input_capture) {
    e.platform.input_capture->set_hotkeys(input::to_capture_bindings(input::resolve_hotkeys(e.config.hotkeys).bindings));
  }
}

void layout_changed(Engine& e) { refresh_layout(e, true); }

bool cursor_lock_shown(const Engine& e) { return e.input && e.input->cursor_lock_shown; }

const input::ScreenLayout* combined_layout(const Engine& e) { return e.input ? &e.input->layout : nullptr; }

void install_input(EngineHooks& hooks) {
  chain_feature_event(hooks, [](Engine& e, EngineEvent& event) {
    if (const auto* c = std::get_if<ev::Control>(&event)) return on_control(e, *c);
    if (const auto* p = std::get_if<ev::PeerInput>(&event)) {
      on_peer_input(e, *p);
      return true;
    }
    if (const auto* l = std::get_if<ev::LocalInput>(&event)) {
      on_local_input(e, *l);
      return true;
    }
    if (std::holds_alternative<ev::InputTick>(event)) {
      on_input_tick(e);
      return true;
    }
    // Other features may follow the monitors too.
    if (std::holds_alternative<ev::ScreensChanged>(event)) on_screens_changed_input(e);
    return false;
  });
  chain_step(hooks.session_started, on_session_started);
  chain_disconnected(hooks, [](Engine& e, std::string_view) {
    on_session_ended(e);
    e.injecting = false;
    sync_input_flags(e);
  });

  // What the UI requests ask of input sharing.
  hooks.input_start = [](Engine& e) { register_hotkeys(e); };
  hooks.input_return_local = [](Engine& e) {
    apply_router_actions(e, input_sharing(e).router().reset_to_local(), true);
    stop_capture(e);
  };
  hooks.input_settings = [](Engine& e, bool hotkeys_changed) {
    // An empty map differs from any bindings, so changed hotkeys reach a running capture.
    input_settings_changed(e, hotkeys_changed ? config::HotkeyMap{} : e.config.hotkeys);
  };
  hooks.input_hotkey = [](Engine& e, std::string_view action) {
    if (action == "lock_cursor") request_cursor_lock(e, !cursor_lock_shown(e));
    if (action == "jump_other") request_jump_to_other_device(e);
  };
  hooks.refresh_layout = [](Engine& e, bool send) { refresh_layout(e, send); };
}

}  // namespace cv::engine
