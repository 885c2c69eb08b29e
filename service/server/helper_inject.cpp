#include "service/server/helper_inject.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace cv::service {

bool DesktopFollower::on_input_desktop_changed() {
  const auto r = attach_.attach();
  switch (r.outcome) {
    case AttachResult::Outcome::Failed:
      if (!(failed_ && last_error_ == r.error)) {
        CV_LOG_WARN(kHelperTarget, fmt::format("cannot attach to the input desktop (error {})", r.error));
        failed_ = true;
        last_error_ = r.error;
      }
      return false;
    case AttachResult::Outcome::Changed:
      failed_ = false;
      CV_LOG_INFO(kHelperTarget, "input desktop changed", "desktop", r.name);
      return true;
    case AttachResult::Outcome::Unchanged:
      failed_ = false;
      return false;
  }
  return false;
}

namespace {

void inject_one(platform::InputInjector& inj, const InjectionMessage& m) {
  if (std::holds_alternative<ClientGone>(m)) {
    inj.release_all();
    return;
  }
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, request::Key>) {
          inj.key(r.usage, r.down);
        } else if constexpr (std::is_same_v<R, request::MoveRelative>) {
          inj.move_relative(r.dx, r.dy);
        } else if constexpr (std::is_same_v<R, request::MoveAbsolute>) {
          inj.move_absolute(r.x, r.y);
        } else if constexpr (std::is_same_v<R, request::Button>) {
          inj.button(static_cast<platform::MouseButton>(r.button), r.down);
        } else if constexpr (std::is_same_v<R, request::Wheel>) {
          inj.wheel(r.horizontal, r.vertical);
        } else if constexpr (std::is_same_v<R, request::ReleaseAll>) {
          inj.release_all();
        }
      },
      std::get<ServiceRequest>(m));
}

}  // namespace

void injection_loop(InjectionQueue& queue, platform::InputInjector& injector, DesktopFollower& follower,
                    const cv::Clock& clock) {
  (void)follower.on_input_desktop_changed();
  std::optional<cv::Clock::steady::time_point> last_check;
  for (;;) {
    InjectionMessage m;
    const auto got = queue.receive_until(std::chrono::steady_clock::now() + kInjectWaitSlice, m);
    if (got == InjectionQueue::Status::TimedOut) continue;
    if (got == InjectionQueue::Status::Closed) return;
    const auto now = clock.now();
    if (!last_check || now - *last_check >= kDesktopCheckSpacing) {
      last_check = now;
      if (follower.on_input_desktop_changed()) injector.release_all();
    }
    inject_one(injector, m);
  }
}

}  // namespace cv::service
