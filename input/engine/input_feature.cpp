#include "input/engine/input_feature.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "config/bounds.hpp"
#include "config/hotkeys.hpp"
#include "input/captured_input.hpp"
#include "input/hotkeys.hpp"
#include "platform/input_capture.hpp"
#include "platform/input_injector.hpp"
#include "platform/system_services.hpp"

namespace cv::input {

namespace {
namespace pb = corvane::v1;
using engine::FeatureHost;
using engine::UiReply;

constexpr std::string_view kTarget = "corvane_input";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A record of the capture, and the re-check of the edge after an entry.
struct LocalInputEvent final : engine::FeatureEvent {
  explicit LocalInputEvent(platform::LocalInput in) : record{in} {}
  CapturedInput record;
};
struct InputTickEvent final : engine::FeatureEvent {};
// What the system answered when asked for Ctrl+Alt+Del; the error's text on a refusal.
struct SasOutcome final : engine::FeatureEvent {
  std::optional<std::string> error;
};

constexpr std::string_view kSasUnavailable = "Strg+Alt+Entf ist nur mit dem Corvane-Dienst möglich.";

bool is_pc(const FeatureHost& h) { return h.config().device.input_source; }

DeviceId device_of(std::string_view text) { return parse_device_id(text).value_or(DeviceId{}); }

std::vector<Screen> local_screens(const FeatureHost& h) { return from_platform(h.local_screens()); }

void post_osd(FeatureHost& h, ui::OsdIcon icon, std::string text) { h.push_ui_event(ui::ev::Osd{icon, std::move(text)}); }

void send_input(FeatureHost& h, pb::InputEvent event) {
  if (auto* link = h.session_link()) link->send_input_event(std::move(event));
}

void queue_input(FeatureHost& h, std::vector<pb::InputEvent> events) {
  auto* link = h.session_link();
  if (!link) return;
  for (auto& ev : events) link->queue_input(std::move(ev));
}

asio::awaitable<void> input_tick_after(FeatureHost::EventPoster post) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kInputTickDelay);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  (void)post(std::make_shared<InputTickEvent>());  // a closed engine drops the tick
}

// Hands the capture's records to the engine until the capture's channel closes.
asio::awaitable<void> capture_pump(UnboundedMpsc<platform::LocalInput>::Receiver rx, FeatureHost::EventPoster post) {
  while (auto item = co_await rx.recv()) {
    if (!post(captured_input_event(*item))) break;
  }
}

config::PlacementConfig to_config(const ui::PlacementDto& p) { return {p.device_id, p.screen_id, p.x, p.y}; }

std::uint32_t screen_dpi(const platform::ScreenInfo& s) {
  return static_cast<std::uint32_t>(std::lround(std::max(0.0f, s.scale) * 96.0f));
}

}  // namespace

std::shared_ptr<engine::FeatureEvent> captured_input_event(platform::LocalInput in) {
  return std::make_shared<LocalInputEvent>(in);
}

InputLatencyStats latency_stats(const std::deque<std::uint64_t>& samples) {
  if (samples.empty()) return {};
  std::vector<std::uint32_t> v;
  v.reserve(samples.size());
  for (auto x : samples) v.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(x, UINT32_MAX)));
  std::ranges::sort(v);
  const std::size_t n = v.size();
  // round(q × (n − 1)), halves away from zero, in integers so no index is off by a rounding error.
  const std::size_t p50 = n / 2;
  const std::size_t p95 = (95 * (n - 1) + 50) / 100;
  return {v[p50], v[p95], v[n - 1]};
}

std::optional<std::string> partner_side(const std::string& local_device, const std::vector<platform::ScreenInfo>& local,
                                        const std::vector<pb::Screen>& theirs, const std::string& partner_device,
                                        const std::vector<config::PlacementConfig>& placements) {
  const auto units = [](std::uint32_t px, std::uint32_t dpi) {
    return static_cast<double>(px) * 96.0 / static_cast<double>(std::max<std::uint32_t>(dpi, 48));
  };
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = min_x;
  double max_right = -min_x;
  bool any_local = false;
  for (const auto& p : placements) {
    if (p.device_id != local_device) continue;
    const auto it =
        std::find_if(local.begin(), local.end(), [&](const platform::ScreenInfo& s) { return s.id == p.screen_id; });
    if (it == local.end()) continue;
    any_local = true;
    min_x = std::min(min_x, static_cast<double>(p.x));
    min_y = std::min(min_y, static_cast<double>(p.y));
    max_right = std::max(max_right, static_cast<double>(p.x) + units(it->width, screen_dpi(*it)));
  }
  if (theirs.empty() || !any_local) return std::nullopt;
  auto primary = std::find_if(theirs.begin(), theirs.end(), [](const auto& s) { return s.primary(); });
  if (primary == theirs.end()) primary = theirs.begin();
  const auto placed = std::find_if(placements.begin(), placements.end(), [&](const config::PlacementConfig& p) {
    return p.device_id == partner_device && p.screen_id == primary->id();
  });
  if (placed == placements.end()) return std::nullopt;
  const double cx = placed->x + units(primary->w(), primary->dpi()) / 2.0;
  const double cy = placed->y + units(primary->h(), primary->dpi()) / 2.0;
  if (min_x > cx) return "left";
  if (cx > max_right) return "right";
  if (min_y > cy) return "top";
  return "bottom";
}

void InputFeature::capabilities(const Host& h, std::vector<std::string>& out) const {
  out.emplace_back("input");
  if (h.config().device.input_source) out.emplace_back("role.input_source");
}

InputSharing& InputFeature::sharing(Host& h) {
  if (!sharing_) {
    sharing_.emplace(is_pc(h), RouterSettings::from_config(h.config().input), device_of(h.device_id()),
                     h.platform().input_injector, h.platform().screens);
    sharing_->router().set_screens(local_screens(h));
    sharing_->set_layout(layout_);
  }
  return *sharing_;
}

// The flags the state shows: where the shared input is and whether the lock holds.
void InputFeature::sync_flags() { remote_ = sharing_ && sharing_->input_source() && sharing_->router().remote(); }

void InputFeature::location_change(Host& h, std::uint8_t where) {
  if (where == 0) {
    h.notify(engine::Notice::PointerArrived);
    post_osd(h, ui::OsdIcon::monitor, h.config().device.name);
  } else {
    const auto* partner = h.partner_hello();
    post_osd(h, ui::OsdIcon::laptop, partner ? partner->name() : std::string());
  }
  h.mark_dirty();
}

void InputFeature::emergency_steps(Host& h) {
  cursor_lock_shown_ = false;
  post_osd(h, ui::OsdIcon::alert, "Notfall: alles lokal");
  auto& router = sharing(h).router();
  if (router.remote() || router.in_viewer()) apply(h, router.reset_to_local(), true);
  if (const auto& injector = h.platform().input_injector) injector->release_all();
  h.notify(engine::Notice::Emergency);
}

void InputFeature::run_hotkey(Host& h, HotkeyAction action) {
  switch (action) {
    case HotkeyAction::LockCursor:
      cursor_lock_shown_ = sharing(h).router().cursor_locked();
      post_osd(h, ui::OsdIcon::lock, cursor_lock_shown_ ? "Cursor gesperrt" : "Cursor frei");
      return;
    case HotkeyAction::JumpOther: return;  // the router made the crossing or the return itself
    case HotkeyAction::Emergency: emergency_steps(h); return;
    case HotkeyAction::SendSas: send_sas_to_partner(h); return;
    default:
      // Focus, microphone, laptop sound, statistics and secure attention belong to other features.
      (void)h.hotkey(hotkey_number(action));
      return;
  }
}

// Ctrl+Alt+Del cannot be typed across: the combination is a hotkey, and the partner asks its
// own system for the secure attention sequence. Only while this machine's input goes there.
void InputFeature::send_sas_to_partner(Host& h) {
  const auto& router = sharing(h).router();
  if (!h.has_session() || !(router.remote() || router.in_viewer())) return;
  pb::Control msg;
  msg.mutable_send_sas();
  h.send_control(std::move(msg));
}

// The partner asks for Ctrl+Alt+Del here: only the service may send it, so the call may wait on
// its pipe and runs on the pool; every refusal tells the user why nothing happened.
void InputFeature::send_sas_here(Host& h) {
  asio::post(h.blocking(), [services = h.platform().system_services, post = h.event_poster()] {
    auto out = std::make_shared<SasOutcome>();
    if (!services) {
      out->error = "no system services";
    } else if (auto r = services->send_sas(); !r) {
      out->error = r.error().display();
    }
    (void)post(std::move(out));  // a closed engine drops the outcome
  });
}

// Carries out the router's actions in order; with `forward` false only Leave reaches the
// partner, and without a session nothing does.
void InputFeature::apply(Host& h, const RouterActions& actions, bool forward) {
  const auto& capture = h.platform().input_capture;
  for (const auto& action : actions) {
    std::visit(Overloaded{
                   [&](const act::Send& s) {
                     if (forward || s.event.has_leave()) send_input(h, s.event);
                   },
                   [&](const act::SetRemote& m) {
                     if (capture) capture->set_remote(m.mode);
                   },
                   [&](const act::WarpCursor& w) {
                     if (capture) capture->warp_cursor(w.x, w.y);
                   },
                   [&](const act::Location& l) { location_change(h, l.where); },
                   [&](const act::Hotkey& k) { run_hotkey(h, k.action); },
               },
               action);
  }
  sync_flags();
  h.mark_dirty();
}

// Resolves and installs the hotkeys and starts the capture, once (PC).
void InputFeature::start_capture(Host& h) {
  if (capture_running_) return;
  const auto capture = h.platform().input_capture;
  if (!capture) return;
  auto [tx, rx] = UnboundedMpsc<platform::LocalInput>::create();
  const auto resolved = resolve_hotkeys(h.config().hotkeys);
  for (const auto& c : resolved.conflicts) {
    CV_LOG_WARN(kTarget, "hotkey conflict, second binding ignored", "a", config::kHotkeyActions.at(c.first).name, "b",
                config::kHotkeyActions.at(c.second).name);
  }
  capture->set_hotkeys(to_capture_bindings(resolved.bindings));
  if (auto r = capture->start([tx = std::move(tx)](platform::LocalInput in) { return tx.send(in); }); !r) {
    const auto text = r.error().display();
    CV_LOG_ERROR(kTarget, "input capture failed to start", "error", text);
    h.add_warning("capture_failed", "Eingabe-Erfassung konnte nicht gestartet werden: " + text);
    return;
  }
  asio::co_spawn(h.executor(), capture_pump(std::move(rx), h.event_poster()), asio::detached);
  capture_running_ = true;
  h.mark_dirty();
}

void InputFeature::stop_capture(Host& h) {
  if (!capture_running_) return;
  if (const auto& capture = h.platform().input_capture) {
    capture->set_remote(platform::CaptureMode::Local);
    capture->stop();
  }
  capture_running_ = false;
  h.mark_dirty();
}

// Input sharing switched off: control back to this device, capture told and stopped.
void InputFeature::stop_sharing(Host& h) {
  apply(h, sharing(h).router().reset_to_local(), true);
  stop_capture(h);
}

// Rebuilds the combined layout and hands it to the router and the injecting side; on the PC it
// may extend and save the placements and send the layout to the partner.
void InputFeature::refresh_layout(Host& h, bool announce) {
  auto& s = sharing(h);
  const auto* hello = h.partner_hello();
  const auto* theirs = h.partner_screens();
  if (!hello || !theirs) {
    layout_ = {};
    s.set_layout(layout_);
    return;
  }
  const DeviceScreens local{device_of(h.device_id()), local_screens(h)};
  DeviceScreens partner{device_of(hello->device_id()), {}};
  for (const auto& scr : *theirs) partner.screens.push_back(from_wire(scr));
  std::vector<config::PlacementConfig> placements;
  std::uint64_t revision = 0;
  bool appended = false;
  if (is_pc(h)) {
    auto& layout = h.edit_config().layout;
    // Without local screens nothing sensible can be proposed (auto-place gives nothing then).
    auto missing = missing_placements(auto_place(local, partner, default_side(layout.default_side)), layout.placement);
    // The stored layout stays within its bound: when it is full, placements of screens not
    // present now make room, those of devices no longer paired first, each oldest first. Only
    // when every placement is of a present screen does a new screen stay unplaced.
    const auto freed = make_room_for_placements(layout.placement, missing.size(), config::kMaxPlacements, {local, partner},
                                                h.paired_device_ids());
    for (const auto& p : freed)
      CV_LOG_INFO(kTarget, "layout full, placement of a screen not present removed to make room", "device", p.device_id,
                  "screen", p.screen_id);
    const std::size_t room =
        layout.placement.size() < config::kMaxPlacements ? config::kMaxPlacements - layout.placement.size() : 0;
    if (missing.size() > room) {
      CV_LOG_WARN(kTarget, "layout full of present screens, new screens left unplaced", "unplaced", missing.size() - room);
      missing.resize(room);
    }
    if (!missing.empty() || !freed.empty()) {
      layout.placement.insert(layout.placement.end(), missing.begin(), missing.end());
      ++layout.revision;
      appended = true;
      (void)h.save_config();
    }
    placements = layout.placement;
    revision = layout.revision;
  } else {
    placements = received_placements_;
    revision = received_revision_;
  }
  layout_ = layout_in_dips({local, partner}, placements, revision);
  s.set_layout(layout_);
  if ((announce || appended) && is_pc(h)) {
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
    h.send_control(std::move(msg));
  }
  h.mark_dirty();
}

// The partner's clock minus ours gives when the event left the partner.
void InputFeature::latency_sample(Host& h, const pb::InputEvent& event) {
  switch (event.ev_case()) {
    case pb::InputEvent::kKey:
    case pb::InputEvent::kMouseRel:
    case pb::InputEvent::kMouseAbs:
    case pb::InputEvent::kMouseButton:
    case pb::InputEvent::kWheel: break;
    default: return;
  }
  const auto best = h.partner_clock_offset_us();
  if (!best) return;
  const std::int64_t offset = *best;
  const std::uint64_t ts = event.ts_us();
  std::uint64_t sent;
  if (offset >= 0) {
    const auto o = static_cast<std::uint64_t>(offset);
    sent = ts > o ? ts - o : 0;
  } else {
    const std::uint64_t o = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    sent = ts > std::numeric_limits<std::uint64_t>::max() - o ? std::numeric_limits<std::uint64_t>::max() : ts + o;
  }
  const std::uint64_t now = h.process_time_us();
  const std::uint64_t latency = now >= sent ? now - sent : 0;
  latency_ring_.push_back(std::min<std::uint64_t>(latency, std::numeric_limits<std::uint32_t>::max()));
  while (latency_ring_.size() > kInputLatencySamples) latency_ring_.pop_front();
}

bool InputFeature::partner_input(Host& h, const pb::InputEvent& event) {
  if (event.ev_case() == pb::InputEvent::EV_NOT_SET) return true;
  auto& s = sharing(h);
  // Only input that is injected here is measured; the PC acts on nothing else.
  if (!s.input_source()) latency_sample(h, event);
  auto r = s.on_peer_input(event);
  if (s.input_source()) {
    if (event.has_edge_hit()) apply(h, r.actions, true);
    return true;
  }
  queue_input(h, std::move(r.send_back));
  if (r.arm_tick) asio::co_spawn(h.executor(), input_tick_after(h.event_poster()), asio::detached);
  if (r.became_active) {
    injecting_ = *r.became_active;
    if (*r.became_active) {
      h.notify(engine::Notice::PointerArrived);
      post_osd(h, ui::OsdIcon::laptop, h.config().device.name);
    }
    h.mark_dirty();
  }
  return true;
}

bool InputFeature::event(Host& h, engine::FeatureEvent& event) {
  if (auto* local = dynamic_cast<LocalInputEvent*>(&event)) {
    auto out = sharing(h).on_local_input(local->record.input, h.now());
    if (!out.empty()) apply(h, out, true);
    return true;
  }
  if (auto* sas = dynamic_cast<SasOutcome*>(&event)) {
    if (sas->error) {
      CV_LOG_WARN(kTarget, "Ctrl+Alt+Del request failed: " + *sas->error);
      h.add_warning("sas_unavailable", kSasUnavailable);
    }
    return true;
  }
  if (dynamic_cast<InputTickEvent*>(&event)) {
    auto out = sharing(h).on_input_tick();
    if (h.has_session()) queue_input(h, std::move(out));
    return true;
  }
  return false;
}

void InputFeature::screens_changed(Host& h) {
  // The engine has re-read the monitors, updated the Hello and told the partner.
  sharing(h).router().set_screens(local_screens(h));
  refresh_layout(h, false);
  h.mark_dirty();
}

// The laptop's picture on the PC: while the pointer is over it, it drives the laptop's screen.
void InputFeature::viewer_changed(Host& h, const engine::ViewerChange& change) {
  if (!is_pc(h)) return;
  auto& router = sharing(h).router();
  RouterActions out;
  if (change.area) {
    const auto& a = *change.area;
    out = router.set_viewer_rect(ViewerRect{device_of(a.device), a.screen_id, a.x, a.y, a.width, a.height});
    if (change.status) std::ranges::move(router.set_viewer_mode(*change.status), std::back_inserter(out));
  } else {
    out = router.set_viewer_rect(std::nullopt);
  }
  if (!out.empty()) apply(h, out, h.has_session());
}

bool InputFeature::control(Host& h, const pb::Control& msg) {
  switch (msg.msg_case()) {
    case pb::Control::kSendSas: send_sas_here(h); return true;
    case pb::Control::kScreensUpdate:
      // The engine keeps the partner's screens; the layout follows them.
      refresh_layout(h, false);
      return true;
    case pb::Control::kLayout:
      // Only the PC arranges the screens; a layout sent to it is not taken.
      if (is_pc(h)) return true;
      // The PC's layout reaches the laptop's state as its own would: the same bounds hold, so
      // a faulty partner cannot make every state snapshot as large as it likes.
      received_placements_.clear();
      for (const auto& p : msg.layout().placements()) {
        if (received_placements_.size() == config::kMaxPlacements ||
            p.device_id().size() > config::kMaxPlacementDeviceIdBytes)
          continue;
        received_placements_.push_back({p.device_id(), p.screen_id(), p.x(), p.y()});
      }
      if (static_cast<std::size_t>(msg.layout().placements_size()) != received_placements_.size())
        CV_LOG_WARN(kTarget, "partner's layout over its bounds, placements dropped", "sent",
                    msg.layout().placements_size(), "kept", received_placements_.size());
      received_revision_ = msg.layout().revision();
      refresh_layout(h, false);
      return true;
    default: return false;
  }
}

void InputFeature::session_started(Host& h) {
  // The role may have changed since the last session: start with state made for this one.
  if (sharing_ && sharing_->input_source() != is_pc(h)) {
    apply(h, sharing_->session_down(), false);
    sharing_.reset();
  }
  auto& s = sharing(h);
  s.router().set_settings(RouterSettings::from_config(h.config().input));
  const auto* hello = h.partner_hello();
  apply(h, s.session_up(hello ? device_of(hello->device_id()) : DeviceId{}), false);
  s.router().set_screens(local_screens(h));
  refresh_layout(h, true);
  if (is_pc(h) && h.config().input.enabled) start_capture(h);
}

void InputFeature::session_ended(Host& h, std::string_view) {
  auto& s = sharing(h);
  const bool away = s.router().remote() || s.router().in_viewer();
  // Leave is not sent: the session is gone. The injected keys and buttons are let go of here.
  apply(h, s.session_down(), false);
  stop_capture(h);
  refresh_layout(h, false);
  if (away) post_osd(h, ui::OsdIcon::alert, "Verbindung verloren – Eingabe zurück am PC");
  injecting_ = false;
  sync_flags();
}

void InputFeature::shutdown(Host& h, engine::ShutdownStep step) {
  if (step != engine::ShutdownStep::StopCapture) return;
  if (const auto& capture = h.platform().input_capture) capture->stop();
  capture_running_ = false;
}

namespace {

// Screens of the other devices that a layout may place together: the partner's list can change
// while the app shows an older one, so its placements are not held to the screens it has now.
constexpr std::size_t kMaxOtherScreens = 16;

// Why a layout cannot be stored: one placement a screen, and no more placements than the own
// screens and a bounded number of others, so that a client cannot make the saved configuration
// (and each state snapshot) as large as it likes. A placement of a screen that is gone is kept:
// the screen may come back, and the layout only leaves it out meanwhile.
std::optional<std::string> layout_error(const engine::FeatureHost& h, const std::vector<ui::PlacementDto>& placements) {
  const auto& local = h.local_screens();
  const auto* theirs = h.partner_screens();
  const std::size_t most = local.size() + std::max(kMaxOtherScreens, theirs ? theirs->size() : 0);
  if (placements.size() > most) return fmt::format("Die Anordnung hat mehr als {} Bildschirme", most);
  std::set<std::pair<std::string_view, std::uint32_t>> seen;
  for (const auto& p : placements) {
    if (!seen.emplace(p.device_id, p.screen_id).second) return std::string("Die Anordnung nennt einen Bildschirm zweimal");
  }
  return std::nullopt;
}

}  // namespace

UiReply InputFeature::set_layout(Host& h, const ui::req::SetLayout& r) {
  if (!is_pc(h)) return ui::ok_value();  // the laptop's layout is the PC's business
  if (auto why = layout_error(h, r.placements)) return std::unexpected(std::move(*why));
  std::vector<config::PlacementConfig> placements;
  placements.reserve(r.placements.size());
  for (const auto& p : r.placements) placements.push_back(to_config(p));
  // The setting's own bounds, the same that set_config and config.toml are held to.
  if (auto breach = config::placements_breach(placements)) return std::unexpected(breach->message());
  auto& layout = h.edit_config().layout;
  layout.placement = std::move(placements);
  if (const auto* hello = h.partner_hello()) {
    if (auto side = partner_side(h.device_id(), h.local_screens(), *h.partner_screens(), hello->device_id(),
                                 layout.placement)) {
      layout.default_side = std::move(*side);
    }
  }
  ++layout.revision;
  h.note_config_change();
  refresh_layout(h, true);
  return h.save_config_then_reply(ui::ok_value());
}

std::optional<UiReply> InputFeature::ui_request(Host& h, const ui::UiRequest& request) {
  if (const auto* r = std::get_if<ui::req::SetLayout>(&request)) return set_layout(h, *r);
  if (std::holds_alternative<ui::req::JumpToOtherDevice>(request)) {
    // On the laptop the router never has the keyboard and mouse: nothing changes.
    auto out = sharing(h).request_jump(h.now());
    if (!out.empty()) apply(h, out, true);
    return ui::ok_value();
  }
  if (const auto* r = std::get_if<ui::req::SetCursorLock>(&request)) {
    if (cursor_lock_shown_ == r->locked) return ui::ok_value();
    auto out = sharing(h).request_cursor_lock(!cursor_lock_shown_, h.now());
    if (!out.empty()) apply(h, out, true);
    return ui::ok_value();
  }
  return std::nullopt;
}

void InputFeature::settings_applied(Host& h, const config::Config& before) {
  const auto& now = h.config();
  sharing(h).router().set_settings(RouterSettings::from_config(now.input));
  if (capture_running_ && now.hotkeys != before.hotkeys) {
    if (const auto& capture = h.platform().input_capture)
      capture->set_hotkeys(to_capture_bindings(resolve_hotkeys(now.hotkeys).bindings));
  }
  if (now.input.enabled != before.input.enabled) {
    if (!now.input.enabled) {
      stop_sharing(h);
    } else if (h.has_session() && is_pc(h)) {
      start_capture(h);
    }
  }
  // A layout edited in the settings takes effect as one placed by dragging: the router gets it
  // and the partner is told, under a revision newer than the one it has.
  if (is_pc(h) && now.layout.placement != before.layout.placement) {
    auto& layout = h.edit_config().layout;
    if (layout.revision <= before.layout.revision) layout.revision = before.layout.revision + 1;
    refresh_layout(h, true);
  }
}

void InputFeature::snapshot(const Host& h, ui::AppState& s) const {
  const auto& c = h.config();
  const bool linked =
      s.connection.state == ui::ConnectionState::connected || s.connection.state == ui::ConnectionState::degraded;
  if (linked && c.input.enabled && (remote_ || injecting_)) s.features.input.state = ui::FeatureState::live;
  s.location = c.device.input_source ? (remote_ ? "remote" : "local") : (injecting_ ? "local" : "remote");
  s.cursor_locked = cursor_lock_shown_;
  // The laptop's screens are arranged by the PC: it shows the layout the PC last sent.
  if (!c.device.input_source && h.has_session()) {
    s.screens.placements.clear();
    for (const auto& p : received_placements_) s.screens.placements.push_back({p.device_id, p.screen_id, p.x, p.y});
    s.screens.revision = received_revision_;
  }
  const auto stats = latency();
  s.metrics.input_latency_p50_us = stats.p50_us;
  s.metrics.input_latency_p95_us = stats.p95_us;
  s.metrics.input_latency_max_us = stats.max_us;
}

}  // namespace cv::input
