#include "app/shell/app_windows.hpp"

#include "app/shell/host_protocol.hpp"

namespace cv::app {

using namespace std::chrono_literals;

void AppWindows::hide_flyout_window() {
  if (!host_.window_exists("flyout") || !host_.window_visible("flyout")) return;
  {
    std::lock_guard lk(hide_mu_);
    last_flyout_hide_ = clock_.now();
  }
  host_.window_hide("flyout");
}

void AppWindows::show_main() {
  hide_flyout_window();
  if (!host_.window_exists("main")) return;
  main_shown_.store(true);
  host_.window_unminimize("main");
  host_.window_show("main");
  host_.window_focus("main");
}

void AppWindows::toggle_flyout(TrayClick click, const Rect& icon) {
  if (click == TrayClick::LeftDouble) {
    show_main();
    return;
  }
  if (click != TrayClick::LeftUp) return;
  if (!host_.window_exists("flyout")) return;
  if (host_.window_visible("flyout")) {
    hide_flyout_window();
    return;
  }
  {
    // The click that took the focus from an open flyout has just hidden it: it must not
    // open it again.
    std::lock_guard lk(hide_mu_);
    if (last_flyout_hide_ && clock_.now() - *last_flyout_hide_ < 300ms) return;
  }
  const auto monitors = host_.monitors();
  if (auto m = monitor_at_point(monitors, icon.x, icon.y)) {
    const Rect r = flyout_rect(icon, *m);
    host_.window_set_size("flyout", r.w, r.h);
    host_.window_set_position("flyout", r.x, r.y);
  }
  host_.emit("flyout", kEventFlyoutOpened, nullptr);
  host_.window_show("flyout");
  host_.window_focus("flyout");
}

void AppWindows::show_osd(const std::string& icon, const std::string& text) {
  if (!host_.window_exists("osd")) return;
  const auto cursor = host_.cursor_position().value_or(std::pair{0.0, 0.0});
  const auto monitors = host_.monitors();
  if (auto m = monitor_at_point(monitors, cursor.first, cursor.second)) {
    const Rect r = osd_rect(*m);
    host_.window_set_size("osd", r.w, r.h);
    host_.window_set_position("osd", r.x, r.y);
  }
  host_.emit("osd", kEventOsdShow, nlohmann::json{{"icon", icon}, {"text", text}});
  host_.window_show("osd");
  const std::uint64_t generation = osd_generation_.fetch_add(1) + 1;
  timers_.after(900ms, [this, generation] {
    if (osd_generation_.load() == generation && host_.window_exists("osd")) host_.window_hide("osd");
  });
}

}  // namespace cv::app
