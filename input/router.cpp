#include "input/router.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "input/inject.hpp"
#include "platform/hotkey_matcher.hpp"

namespace cv::input {
namespace pb = corvane::v1;
using platform::CaptureMode;
using platform::LocalInput;

RouterSettings RouterSettings::from_config(const config::InputConfig& c) {
  RouterSettings s;
  s.switch_delay = std::chrono::milliseconds(c.switch_delay_ms);
  s.corner_margin = c.corner_margin_px;
  s.double_bump = c.double_bump;
  const auto& m = c.require_modifier;
  s.required_modifiers = m == "ctrl" ? kModCtrl : m == "shift" ? kModShift : m == "alt" ? kModAlt : 0;
  return s;
}

std::string describe(const pb::InputEvent& e) {
  switch (e.ev_case()) {
    case pb::InputEvent::kKey: return fmt::format("Key({} {})", e.key().hid(), e.key().down() ? "down" : "up");
    case pb::InputEvent::kMouseRel: return fmt::format("MouseRel({},{})", e.mouse_rel().dx(), e.mouse_rel().dy());
    case pb::InputEvent::kMouseAbs:
      return fmt::format("MouseAbs({:g},{:g} {})", e.mouse_abs().x(), e.mouse_abs().y(), e.mouse_abs().screen_id());
    case pb::InputEvent::kMouseButton:
      return fmt::format("MouseButton({} {})", e.mouse_button().button(), e.mouse_button().down() ? "down" : "up");
    case pb::InputEvent::kWheel: return fmt::format("Wheel({},{})", e.wheel().dx(), e.wheel().dy());
    case pb::InputEvent::kEnter: {
      const auto& n = e.enter();
      std::string t;
      if (n.has_toggles()) t = fmt::format(" {:d}{:d}{:d}", n.toggles().caps(), n.toggles().num(), n.toggles().scroll());
      return fmt::format("Enter({} {:g} {}{})", n.screen_id(), n.rel_pos(), n.edge(), t);
    }
    case pb::InputEvent::kLeave: return "Leave";
    case pb::InputEvent::kEdgeHit:
      return fmt::format("EdgeHit({} {} {:g})", e.edge_hit().screen_id(), e.edge_hit().edge(), e.edge_hit().rel_pos());
    case pb::InputEvent::kToggleState:
      return fmt::format("ToggleState({:d}{:d}{:d})", e.toggle_state().caps(), e.toggle_state().num(),
                         e.toggle_state().scroll());
    case pb::InputEvent::kReleaseAll: return "ReleaseAll";
    default: return "None";
  }
}

std::string describe(const RouterAction& a) {
  struct V {
    std::string operator()(const act::Send& s) const { return "Send " + describe(s.event); }
    std::string operator()(const act::SetRemote& s) const { return fmt::format("SetRemote({})", static_cast<int>(s.mode)); }
    std::string operator()(const act::WarpCursor& w) const { return fmt::format("Warp({},{})", w.x, w.y); }
    std::string operator()(const act::Location& l) const { return fmt::format("Location({})", l.where); }
    std::string operator()(const act::Hotkey& h) const { return fmt::format("Hotkey({})", hotkey_name(h.action)); }
  };
  return std::visit(V{}, a);
}

std::vector<std::string> describe(const RouterActions& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(describe(a));
  return out;
}

namespace {

// Whether a motion points out of the desktop through that edge.
bool outward(Edge edge, std::int32_t dx, std::int32_t dy) {
  return (edge == Edge::Left && dx < 0) || (edge == Edge::Right && dx > 0) || (edge == Edge::Top && dy < 0) ||
         (edge == Edge::Bottom && dy > 0);
}

act::Send send_leave() {
  act::Send s;
  s.event.mutable_leave();
  return s;
}

}  // namespace

Router::Router(const RouterSettings& settings, const DeviceId& local_device)
    : settings_(settings), local_device_(local_device) {}

RouterActions Router::set_session(bool up) {
  session_ = up;
  auto out = reset_to_local();
  pending_edge_ = Edge::None;
  bump_edge_ = Edge::None;
  at_edge_since_bump_ = false;
  return out;
}

pb::InputEvent Router::enter_event(std::uint32_t screen_id, float rel_pos, Edge edge) const {
  pb::InputEvent e;
  auto* n = e.mutable_enter();
  n->set_screen_id(screen_id);
  n->set_rel_pos(rel_pos);
  n->set_edge(static_cast<std::int32_t>(edge));
  const LockToggles locks = read_locks_ ? read_locks_() : LockToggles{};
  auto* t = n->mutable_toggles();
  t->set_caps(locks.caps);
  t->set_num(locks.num);
  t->set_scroll(locks.scroll);
  return e;
}

RouterActions Router::leave_list() {
  RouterActions out;
  out.emplace_back(send_leave());
  out.emplace_back(act::SetRemote{CaptureMode::Local});
  out.emplace_back(act::Location{0});
  return out;
}

RouterActions Router::hotkey(std::uint32_t number) {
  const auto action = hotkey_from_number(number);
  if (!action) return {};
  RouterActions out;
  switch (*action) {
    case HotkeyAction::LockCursor:
      cursor_locked_ = !cursor_locked_;
      out.emplace_back(act::Hotkey{*action});
      return out;
    case HotkeyAction::JumpOther:
      if (remote_ || in_viewer_) {
        remote_ = in_viewer_ = false;
        pending_edge_ = Edge::None;
        out = leave_list();
      } else {
        if (!session_) return {};
        const auto other = std::ranges::find_if(layout_.screens, [&](const LayoutScreen& s) { return s.device != local_device_; });
        if (other == layout_.screens.end()) return {};
        out = cross_to(other->device, other->screen_id, 0.5f, Edge::Centre);
      }
      out.emplace_back(act::Hotkey{*action});
      return out;
    case HotkeyAction::Emergency:
      cursor_locked_ = false;
      if (remote_ || in_viewer_) {
        remote_ = in_viewer_ = false;
        pending_edge_ = Edge::None;
        out = leave_list();
      }
      out.emplace_back(act::Hotkey{*action});
      return out;
    default:
      out.emplace_back(act::Hotkey{*action});
      return out;
  }
}

void Router::forward(const LocalInput& event, RouterActions& out) const {
  act::Send s;
  if (const auto* k = std::get_if<LocalInput::Key>(&event.event)) {
    s.event.mutable_key()->set_hid(k->hid);
    s.event.mutable_key()->set_down(k->down);
  } else if (const auto* m = std::get_if<LocalInput::RawMotion>(&event.event)) {
    s.event.mutable_mouse_rel()->set_dx(m->dx);
    s.event.mutable_mouse_rel()->set_dy(m->dy);
  } else if (const auto* b = std::get_if<LocalInput::Button>(&event.event)) {
    s.event.mutable_mouse_button()->set_button(b->button + 1u);
    s.event.mutable_mouse_button()->set_down(b->down);
  } else if (const auto* w = std::get_if<LocalInput::Wheel>(&event.event)) {
    s.event.mutable_wheel()->set_dx(w->dx);
    s.event.mutable_wheel()->set_dy(w->dy);
  } else {
    return;
  }
  out.emplace_back(std::move(s));
}

bool Router::kept_home(const LocalInput& event, RouterActions& out) const {
  // The capture reports a press it gave the desktop before it heard of the crossing: typed on
  // both machines it would toggle a lock key twice (and a letter would come out on each).
  const auto* k = std::get_if<LocalInput::Key>(&event.event);
  if (!k || !k->down || !k->to_desktop) return false;
  if (k->hid == kCapsLock || k->hid == kNumLock || k->hid == kScrollLock) {
    const LockToggles locks = read_locks_ ? read_locks_() : LockToggles{};
    act::Send s;
    auto* t = s.event.mutable_toggle_state();
    t->set_caps(locks.caps);
    t->set_num(locks.num);
    t->set_scroll(locks.scroll);
    out.emplace_back(std::move(s));
  }
  return true;
}

RouterActions Router::route_input(const LocalInput& event, SteadyTime now) {
  if (const auto* h = std::get_if<LocalInput::Hotkey>(&event.event)) return hotkey(h->action);

  std::optional<std::pair<std::int32_t, std::int32_t>> point;
  if (const auto* p = std::get_if<LocalInput::Pointer>(&event.event)) {
    std::int32_t x = p->x, y = p->y;
    const bool inside = std::ranges::any_of(local_screens_, [&](const Screen& s) { return s.contains(x, y); });
    if (!local_screens_.empty() && !inside) {
      // Onto the nearest monitor; ties go to the earlier one.
      std::int64_t best = std::numeric_limits<std::int64_t>::max();
      std::int32_t bx = x, by = y;
      for (const auto& s : local_screens_) {
        const std::int64_t cx = std::clamp<std::int64_t>(x, s.x, std::int64_t{s.x} + s.w - 1);
        const std::int64_t cy = std::clamp<std::int64_t>(y, s.y, std::int64_t{s.y} + s.h - 1);
        const std::int64_t d = (cx - x) * (cx - x) + (cy - y) * (cy - y);
        if (d < best) best = d, bx = static_cast<std::int32_t>(cx), by = static_cast<std::int32_t>(cy);
      }
      x = bx, y = by;
    }
    last_pointer_ = {x, y};
    point = last_pointer_;
  }
  if (const auto* k = std::get_if<LocalInput::Key>(&event.event)) {
    const auto it = std::ranges::lower_bound(held_keys_, k->hid);
    if (k->down && (it == held_keys_.end() || *it != k->hid)) held_keys_.insert(it, k->hid);
    if (!k->down && it != held_keys_.end() && *it == k->hid) held_keys_.erase(it);
    modifiers_ = 0;
    for (auto u : held_keys_) modifiers_ |= platform::modifier_bit(u);
  }

  RouterActions out;
  if (viewer_) {
    const auto& r = *viewer_;
    if (point) {
      out = pointer_in_viewer(point->first, point->second);
      if (in_viewer_) {
        act::Send s;
        auto* a = s.event.mutable_mouse_abs();
        a->set_x((static_cast<float>(point->first - r.x) + 0.5f) / static_cast<float>(r.w));
        a->set_y((static_cast<float>(point->second - r.y) + 0.5f) / static_cast<float>(r.h));
        a->set_screen_id(r.screen_id);
        out.emplace_back(std::move(s));
      }
    } else if (in_viewer_ && !std::holds_alternative<LocalInput::RawMotion>(event.event)) {
      if (!kept_home(event, out)) forward(event, out);
    }
    return out;
  }
  if (remote_) {
    if (const auto* m = std::get_if<LocalInput::RawMotion>(&event.event)) {
      const Edge crossed = std::exchange(crossing_motion_, Edge::None);
      if (outward(crossed, m->dx, m->dy)) return out;  // the movement that made the crossing
    }
    if (!kept_home(event, out)) forward(event, out);
    return out;
  }
  if (const auto* m = std::get_if<LocalInput::RawMotion>(&event.event)) {
    if (!last_pointer_) return out;
    const auto c = edge_hit_test(local_screens_, last_pointer_->first, last_pointer_->second);
    if (!outward(c.edge, m->dx, m->dy)) return out;
    point = last_pointer_;
  }
  if (!point || cursor_locked_) return out;
  const auto edge = crossing_rule(point->first, point->second, now, out);
  // A raw motion crosses by itself and is not forwarded; a position leaves its raw motion to come.
  if (remote_ && std::holds_alternative<LocalInput::Pointer>(event.event)) crossing_motion_ = edge;
  return out;
}

Edge Router::crossing_rule(std::int32_t x, std::int32_t y, SteadyTime now, RouterActions& out) {
  const auto c = edge_hit_test(local_screens_, x, y);
  if (c.edge == Edge::None) {
    pending_edge_ = Edge::None;
    if (bump_edge_ != Edge::None) at_edge_since_bump_ = false;
    return Edge::None;
  }
  if (c.corner < settings_.corner_margin) {
    pending_edge_ = Edge::None;
    return Edge::None;
  }
  const auto n = neighbour_across_edge(layout_, local_device_, c.screen_id, c.edge, c.rel);
  if (!n) {
    pending_edge_ = Edge::None;
    return Edge::None;
  }
  if (n->device == local_device_) return Edge::None;
  if (settings_.required_modifiers != 0 && (modifiers_ & settings_.required_modifiers) != settings_.required_modifiers) {
    pending_edge_ = Edge::None;
    return Edge::None;
  }
  // No partner to hand the input to: stay local whatever the layout still says.
  if (!session_) {
    pending_edge_ = Edge::None;
    return Edge::None;
  }
  if (pending_edge_ != c.edge) {
    pending_edge_ = c.edge;
    pending_since_ = now;
  }
  const auto elapsed = std::max(now - pending_since_, SteadyTime::duration::zero());
  if (elapsed < settings_.switch_delay) return Edge::None;
  if (settings_.double_bump) {
    const auto since_bump = now - bump_at_;
    if (bump_edge_ == Edge::None || bump_edge_ != c.edge || since_bump >= std::chrono::milliseconds(500)) {
      bump_at_ = now;
      bump_edge_ = c.edge;
      at_edge_since_bump_ = true;
      return Edge::None;
    }
    if (at_edge_since_bump_) return Edge::None;
    bump_edge_ = Edge::None;
  }
  pending_edge_ = Edge::None;
  auto list = cross_to(n->device, n->screen_id, static_cast<float>(n->rel), n->entry);
  std::ranges::move(list, std::back_inserter(out));
  return c.edge;
}

RouterActions Router::cross_to(const DeviceId& device, std::uint32_t screen_id, float rel_pos, Edge edge) {
  remote_ = true;
  crossing_motion_ = Edge::None;
  remote_device_ = device;
  remote_screen_ = screen_id;
  RouterActions out;
  out.emplace_back(act::SetRemote{CaptureMode::Remote});
  out.emplace_back(act::Send{enter_event(screen_id, rel_pos, edge)});
  // The laptop released everything on Enter; the modifiers held now are pressed there again.
  for (auto u : held_keys_) {
    if (u < 224 || u > 231) continue;
    act::Send s;
    s.event.mutable_key()->set_hid(u);
    s.event.mutable_key()->set_down(true);
    out.emplace_back(std::move(s));
  }
  out.emplace_back(act::Location{1});
  return out;
}

RouterActions Router::pointer_in_viewer(std::int32_t x, std::int32_t y) {
  if (!viewer_) return {};
  const auto& r = *viewer_;
  const bool inside = x >= r.x && std::int64_t{x} < std::int64_t{r.x} + r.w && y >= r.y &&
                      std::int64_t{y} < std::int64_t{r.y} + r.h;
  if (!inside) {
    if (!in_viewer_) return {};
    in_viewer_ = false;
    return leave_list();
  }
  if ((viewer_mode_ == 1 || viewer_mode_ == 2) && !in_viewer_) {
    if (!session_) return {};
    in_viewer_ = true;
    RouterActions out;
    out.emplace_back(act::SetRemote{CaptureMode::Viewer});
    out.emplace_back(act::Send{enter_event(r.screen_id, 0.5f, Edge::Centre)});
    out.emplace_back(act::Location{1});
    return out;
  }
  if (viewer_mode_ == 0 && in_viewer_) {
    in_viewer_ = false;
    return leave_list();
  }
  return {};
}

RouterActions Router::set_viewer_rect(std::optional<ViewerRect> rect) {
  if (!rect) {
    viewer_mode_ = 2;
    RouterActions out;
    if (in_viewer_) {
      in_viewer_ = false;
      out = leave_list();
    }
    viewer_.reset();
    return out;
  }
  RouterActions out;
  // While a viewer is shown only the viewer rules run, and a laptop that still had control
  // would get nothing more: hand control back first.
  if (remote_) out = return_to_local_actions(std::nullopt);
  viewer_ = *rect;
  if (last_pointer_) {
    auto list = pointer_in_viewer(last_pointer_->first, last_pointer_->second);
    std::ranges::move(list, std::back_inserter(out));
  }
  return out;
}

RouterActions Router::set_viewer_mode(std::uint8_t mode) {
  if (mode == viewer_mode_) return {};
  viewer_mode_ = mode;
  if (last_pointer_ && viewer_) return pointer_in_viewer(last_pointer_->first, last_pointer_->second);
  return {};
}

RouterActions Router::on_peer_edge_hit(const pb::EdgeHit& hit) {
  if (!remote_ || cursor_locked_) return {};
  const std::int32_t code = hit.edge();
  const Edge edge = code >= 0 && code <= 4 ? static_cast<Edge>(code) : Edge::Centre;
  std::optional<std::pair<std::int32_t, std::int32_t>> warp;
  if (const auto n = neighbour_across_edge(layout_, remote_device_, hit.screen_id(), edge, hit.rel_pos());
      n && n->device == local_device_) {
    const auto s = std::ranges::find_if(local_screens_, [&](const Screen& x) { return x.id == n->screen_id; });
    if (s != local_screens_.end()) warp = entry_point(n->rel, n->entry, *s);
  }
  return return_to_local_actions(warp);
}

RouterActions Router::return_to_local_actions(std::optional<std::pair<std::int32_t, std::int32_t>> warp) {
  remote_ = false;
  pending_edge_ = Edge::None;
  RouterActions out;
  out.emplace_back(send_leave());
  out.emplace_back(act::SetRemote{CaptureMode::Local});
  if (warp) out.emplace_back(act::WarpCursor{warp->first, warp->second});
  out.emplace_back(act::Location{0});
  return out;
}

RouterActions Router::reset_to_local() {
  const bool was = remote_ || in_viewer_;
  in_viewer_ = false;
  if (!was) return {};
  remote_ = false;
  pending_edge_ = Edge::None;
  return leave_list();
}

}  // namespace cv::input
