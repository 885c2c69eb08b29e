#include "input/secure_injector.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"

namespace cv::input {
namespace {
constexpr std::string_view kTarget = "corvane_agent::secure";
}

SecureInjector::SecureInjector(std::shared_ptr<platform::InputInjector> inner, std::shared_ptr<DesktopProbe> probe,
                               std::shared_ptr<HelperSink> sink, const Clock& clock)
    : inner_(std::move(inner)), probe_(std::move(probe)), sink_(std::move(sink)), clock_(clock) {}

void SecureInjector::follow(const HelperInput& request) {
  bool secure;
  {
    std::lock_guard lk(mu_);
    const auto now = clock_.now();
    // The desktop is looked at no more than every 100 ms.
    if (!last_check_ || now - *last_check_ >= std::chrono::milliseconds(100)) {
      last_check_ = now;
      const bool answer = probe_->input_desktop_is_secure();
      if (answer != secure_) {
        CV_LOG_INFO(kTarget, "input desktop switched", "from", secure_, "to", answer);
        const bool was_secure = secure_;
        secure_ = answer;
        if (was_secure) {
          const bool sent = std::exchange(sent_via_helper_, false);
          if (sent) (void)sink_->send(helper::ReleaseAll{});
        } else {
          // Nothing may stay held on the desktop we leave.
          inner_->release_all();
        }
      }
    }
    secure = secure_;
  }
  if (secure) {
    if (sink_->send(request)) {
      std::lock_guard lk(mu_);
      sent_via_helper_ = true;
      return;
    }
    if (!warned_.exchange(true)) {
      CV_LOG_WARN(kTarget,
                  "secure desktop is active but the Corvane helper is unreachable (service not running?); falling back "
                  "to normal injection, which cannot reach the UAC prompt or the lock screen");
    }
  } else {
    warned_ = false;
  }
  inject_locally(request);
}

void SecureInjector::inject_locally(const HelperInput& request) {
  struct V {
    platform::InputInjector& i;
    void operator()(const helper::Key& k) const { i.key(k.code, k.down); }
    void operator()(const helper::MoveRelative& m) const { i.move_relative(m.dx, m.dy); }
    void operator()(const helper::MoveAbsolute& m) const { i.move_absolute(m.x, m.y); }
    void operator()(const helper::Button& b) const { i.button(b.button, b.down); }
    void operator()(const helper::Wheel& w) const { i.wheel(w.dx, w.dy); }
    void operator()(const helper::ReleaseAll&) const { i.release_all(); }
  };
  std::visit(V{*inner_}, request);
}

void SecureInjector::release_all() {
  inner_->release_all();
  bool sent;
  {
    std::lock_guard lk(mu_);
    sent = std::exchange(sent_via_helper_, false);
  }
  if (sent) (void)sink_->send(helper::ReleaseAll{});
}

std::vector<std::uint8_t> stuck_key_candidates() {
  std::vector<std::uint8_t> out;
  for (int vk = 1; vk <= 254; ++vk) {
    if (vk == 16 || vk == 17 || vk == 18 || vk == 229 || vk == 231) continue;
    out.push_back(static_cast<std::uint8_t>(vk));
  }
  return out;
}

std::vector<StuckRelease> plan_stuck_key_release(std::vector<std::uint8_t> down,
                                                 const std::function<std::uint16_t(std::uint8_t)>& scan_ex) {
  std::ranges::sort(down);
  down.erase(std::ranges::unique(down).begin(), down.end());
  auto modifier = [](std::uint8_t vk) { return (vk >= 160 && vk <= 165) || vk == 91 || vk == 92; };
  std::ranges::stable_partition(down, [&](std::uint8_t vk) { return !modifier(vk); });
  std::vector<StuckRelease> out;
  out.reserve(down.size());
  for (const auto vk : down) {
    StuckRelease r;
    r.vk = vk;
    switch (vk) {
      case 1: r.kind = StuckRelease::Kind::Mouse, r.button = platform::MouseButton::Left; break;
      case 2: r.kind = StuckRelease::Kind::Mouse, r.button = platform::MouseButton::Right; break;
      case 4: r.kind = StuckRelease::Kind::Mouse, r.button = platform::MouseButton::Middle; break;
      case 5: r.kind = StuckRelease::Kind::Mouse, r.button = platform::MouseButton::Extra1; break;
      case 6: r.kind = StuckRelease::Kind::Mouse, r.button = platform::MouseButton::Extra2; break;
      default: {
        const auto sc = scan_ex(vk);
        r.scan = sc & 0xFF;
        const bool listed = (vk >= 33 && vk <= 40) || (vk >= 44 && vk <= 46) || (vk >= 91 && vk <= 93) || vk == 111 ||
                            vk == 144 || vk == 163 || vk == 165;
        r.extended = (sc >> 8) == 0xE0 || listed;
      }
    }
    out.push_back(r);
  }
  return out;
}

void release_stuck_keys(KeyStateSystem& system) {
  std::vector<std::uint8_t> down;
  for (const auto vk : stuck_key_candidates())
    if (system.key_down(vk)) down.push_back(vk);
  if (down.empty()) return;
  const auto plan = plan_stuck_key_release(down, [&](std::uint8_t vk) { return system.scan_code_ex(vk); });
  const auto sent = system.send(plan);
  std::vector<unsigned> keys;
  for (const auto& r : plan) keys.push_back(r.vk);
  CV_LOG_INFO(kTarget, "released stuck keys at startup", "count", plan.size(), "sent", sent, "keys",
              fmt::format("{}", fmt::join(keys, ",")));
}

}  // namespace cv::input
