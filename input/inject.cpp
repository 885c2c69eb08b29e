#include "input/inject.hpp"

#include <algorithm>
#include <cmath>

namespace cv::input {
namespace pb = corvane::v1;

InjectState::InjectState(std::shared_ptr<platform::InputInjector> injector,
                         std::shared_ptr<platform::ScreenSource> screens, const DeviceId& local_device,
                         const DeviceId& partner_device)
    : injector_(std::move(injector)), screens_(std::move(screens)), local_device_(local_device),
      partner_device_(partner_device) {}

std::vector<Screen> InjectState::screens() const { return from_platform(screens_->screens()); }

void sync_lock_keys(platform::InputInjector& injector, bool caps, bool num, bool scroll) {
  const auto now = injector.lock_keys();
  auto toggle = [&](bool have, bool want, std::uint16_t usage) {
    if (have == want) return;
    injector.key(usage, true);
    injector.key(usage, false);
  };
  toggle(now.caps, caps, kCapsLock);
  toggle(now.num, num, kNumLock);
  toggle(now.scroll, scroll, kScrollLock);
}

namespace {

std::int32_t add_sat(std::int64_t a, std::int64_t b) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(a + b, INT32_MIN, INT32_MAX));
}

float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

}  // namespace

std::vector<pb::InputEvent> InjectState::apply_peer_input(const pb::InputEvent& event) {
  switch (event.ev_case()) {
    case pb::InputEvent::EV_NOT_SET: return {};
    case pb::InputEvent::kEnter: {
      const auto& n = event.enter();
      injector_->release_all();
      const auto list = screens();
      const Screen* target = nullptr;
      for (const auto& s : list)
        if (s.id == n.screen_id()) {
          target = &s;
          break;
        }
      if (!target)
        for (const auto& s : list)
          if (s.primary) {
            target = &s;
            break;
          }
      if (!target && !list.empty()) target = &list.front();
      if (target) {
        const std::int32_t e = n.edge();
        if (e >= 1 && e <= 4) {
          const auto [x, y] = entry_point(clamp01(n.rel_pos()), static_cast<Edge>(e), *target);
          injector_->move_absolute(x, y);
        } else {
          injector_->move_absolute(add_sat(target->x, target->w / 2), add_sat(target->y, target->h / 2));
        }
      }
      if (n.has_toggles()) sync_lock_keys(*injector_, n.toggles().caps(), n.toggles().num(), n.toggles().scroll());
      phase_ = InjectPhase::Idle;
      edge_sent_ = false;
      return {};
    }
    case pb::InputEvent::kLeave:
      injector_->release_all();
      phase_ = InjectPhase::Inactive;
      return {};
    case pb::InputEvent::kReleaseAll:
      injector_->release_all();
      return {};
    default: break;
  }
  if (phase_ == InjectPhase::Inactive) return {};
  switch (event.ev_case()) {
    case pb::InputEvent::kKey:
      if (event.key().hid() <= 0xFFFF) injector_->key(static_cast<std::uint16_t>(event.key().hid()), event.key().down());
      return {};
    case pb::InputEvent::kMouseRel: {
      const auto dx = event.mouse_rel().dx(), dy = event.mouse_rel().dy();
      injector_->move_relative(dx, dy);
      phase_ = InjectPhase::MotionPending;
      pending_dx_ = dx, pending_dy_ = dy, pending_ts_ = event.ts_us();
      return check_edge_exit(dx, dy, event.ts_us());
    }
    case pb::InputEvent::kMouseAbs: {
      const auto& a = event.mouse_abs();
      const auto list = screens();
      const auto s = std::ranges::find_if(list, [&](const Screen& x) { return x.id == a.screen_id(); });
      if (s == list.end()) return {};
      const float fx = clamp01(a.x()) * static_cast<float>(std::max<std::uint32_t>(s->w, 1) - 1);
      const float fy = clamp01(a.y()) * static_cast<float>(std::max<std::uint32_t>(s->h, 1) - 1);
      injector_->move_absolute(add_sat(s->x, std::lround(fx)), add_sat(s->y, std::lround(fy)));
      return {};
    }
    case pb::InputEvent::kMouseButton: {
      const auto b = event.mouse_button().button();
      if (b >= 1 && b <= 5) injector_->button(static_cast<platform::MouseButton>(b - 1), event.mouse_button().down());
      return {};
    }
    case pb::InputEvent::kWheel: injector_->wheel(event.wheel().dx(), event.wheel().dy()); return {};
    case pb::InputEvent::kToggleState: {
      const auto& t = event.toggle_state();
      sync_lock_keys(*injector_, t.caps(), t.num(), t.scroll());
      return {};
    }
    default: return {};  // EdgeHit goes from here to the PC, never the other way
  }
}

std::vector<pb::InputEvent> InjectState::flush_motion() {
  if (phase_ != InjectPhase::MotionPending) return {};
  phase_ = InjectPhase::Idle;
  return check_edge_exit(pending_dx_, pending_dy_, pending_ts_);
}

std::vector<pb::InputEvent> InjectState::check_edge_exit(std::int32_t dx, std::int32_t dy, std::uint64_t ts_us) {
  const auto [x, y] = screens_->cursor_pos();
  const auto list = screens();
  const auto s = std::ranges::find_if(list, [&](const Screen& c) { return c.contains(x, y); });
  if (s == list.end() || phase_ == InjectPhase::Inactive) return {};
  const std::int64_t sx = s->x, sy = s->y, w = s->w, h = s->h;
  Edge edge = Edge::None;
  bool outward = false;
  if (x <= sx) {
    edge = Edge::Left, outward = dx < 0;
  } else if (x >= sx + w - 1) {
    edge = Edge::Right, outward = dx > 0;
  } else if (y <= sy) {
    edge = Edge::Top, outward = dy < 0;
  } else if (y >= sy + h - 1) {
    edge = Edge::Bottom, outward = dy > 0;
  }
  if (edge == Edge::None) {
    edge_sent_ = false;
    return {};
  }
  if (!outward || edge_sent_) return {};
  const bool vertical = edge == Edge::Left || edge == Edge::Right;
  const std::int64_t along = vertical ? y - sy : x - sx;
  const std::int64_t length = vertical ? h : w;
  const double rel = static_cast<double>(along) / static_cast<double>(std::max<std::int64_t>(length - 1, 1));
  const auto n = neighbour_across_edge(layout_, local_device_, s->id, edge, rel);
  if (!n || n->device != partner_device_) return {};
  edge_sent_ = true;
  std::vector<pb::InputEvent> out(1);
  out[0].set_ts_us(ts_us);
  auto* hit = out[0].mutable_edge_hit();
  hit->set_screen_id(s->id);
  hit->set_edge(static_cast<std::int32_t>(edge));
  hit->set_rel_pos(static_cast<float>(rel));
  return out;
}

}  // namespace cv::input
