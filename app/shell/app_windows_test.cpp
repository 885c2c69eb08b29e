// Flyout and on-screen display placement and timing, and bringing up the main window.
#include "app/shell/app_windows.hpp"

#include <gtest/gtest.h>

#include "app/shell/test_support.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;

Monitor screen(std::int32_t wx, std::int32_t wy, std::uint32_t ww, std::uint32_t wh, double scale, std::uint32_t full_h = 1440) {
  Monitor m;
  m.x = 0;
  m.y = 0;
  m.width = 2560;
  m.height = full_h;
  m.work_x = wx;
  m.work_y = wy;
  m.work_width = ww;
  m.work_height = wh;
  m.scale = scale;
  m.primary = true;
  return m;
}

TEST(Placement, FlyoutBesideTheTrayIcon) {
  struct Case {
    const char* what;
    Monitor m;
    Rect icon;
    Rect want;
  };
  const Case cases[] = {
      {"bottom taskbar", screen(0, 0, 2560, 1400, 1.5), {1800, 1410, 24, 24}, {1554, 632, 516, 756}},
      {"limited to the right", screen(0, 0, 2560, 1400, 1.5), {2300, 1410, 24, 24}, {2032, 632, 516, 756}},
      {"top taskbar", screen(0, 40, 2560, 1400, 1.0), {1800, 8, 24, 24}, {1640, 48, 344, 504}},
      {"right taskbar", screen(0, 0, 2500, 1440, 1.0), {2520, 700, 24, 24}, {2148, 928, 344, 504}},
      {"narrow work area", screen(100, 0, 300, 1400, 1.0), {200, 1410, 24, 24}, {108, 888, 344, 504}},
  };
  for (const auto& c : cases) EXPECT_EQ(flyout_rect(c.icon, c.m), c.want) << c.what;
}

TEST(Placement, OsdAtTheTopOfTheWorkArea) {
  EXPECT_EQ(osd_rect(screen(0, 0, 2560, 1400, 1.5)), (Rect{1010, 36, 540, 144}));
  EXPECT_EQ(osd_rect(screen(50, 10, 200, 1400, 1.0)), (Rect{50, 34, 360, 96}));
  EXPECT_EQ(osd_rect(screen(0, 0, 1920, 1040, 1.25)), (Rect{735, 30, 450, 120}));
}

TEST(Placement, MonitorAtPointFallsBackToThePrimary) {
  Monitor left = screen(0, 0, 1920, 1040, 1.0);
  left.width = 1920;
  left.height = 1080;
  left.primary = false;
  Monitor right = left;
  right.x = 1920;
  right.primary = true;
  right.name = "right";
  const std::vector<Monitor> both = {left, right};
  EXPECT_EQ(monitor_at_point(both, 100, 100)->name, "");
  EXPECT_EQ(monitor_at_point(both, 2000.7, 5)->name, "right");
  EXPECT_EQ(monitor_at_point(both, -5, -5)->name, "right");
  EXPECT_EQ(monitor_at_point(both, std::nan(""), 1e300)->name, "right");  // NaN as 0, saturated
  EXPECT_FALSE(monitor_at_point(std::vector<Monitor>{left}, -5, -5));
}

struct WindowsRig {
  ManualClock clock;
  testing::ManualTimers timers{clock};
  testing::RecordingHost host;
  AppWindows windows{host, clock, timers};
  WindowsRig() { host.screens = {screen(0, 0, 2560, 1400, 1.5)}; }
  const Rect icon{1800, 1410, 24, 24};
};

TEST(AppWindows, OsdStaysUntil900msAfterTheNewestShow) {
  WindowsRig r;
  r.host.cursor = std::pair{100.0, 100.0};
  r.windows.show_osd("mic", "Mikrofon an");
  r.timers.advance(500ms);
  r.windows.show_osd("mic", "Mikrofon aus");
  r.timers.advance(899ms);  // 1399 ms after the first show: its hide did nothing
  EXPECT_TRUE(r.host.win("osd").visible);
  r.timers.advance(1ms);
  EXPECT_FALSE(r.host.win("osd").visible);
  EXPECT_EQ(r.host.win("osd").w, 540u);
  EXPECT_EQ(r.host.win("osd").x, 1010);
  ASSERT_EQ(r.host.events.size(), 2u);
  EXPECT_EQ(r.host.events[1].label, "osd");
  EXPECT_EQ(r.host.events[1].name, "osd://show");
  EXPECT_EQ(r.host.events[1].payload, (nlohmann::json{{"icon", "mic"}, {"text", "Mikrofon aus"}}));
}

TEST(AppWindows, AClickThatTookTheFocusFromTheFlyoutDoesNotReopenIt) {
  WindowsRig r;
  r.windows.toggle_flyout(TrayClick::LeftUp, r.icon);
  EXPECT_TRUE(r.host.win("flyout").visible);
  EXPECT_TRUE(r.host.win("flyout").focused);
  EXPECT_EQ(r.host.win("flyout").x, 1554);
  EXPECT_EQ(r.host.win("flyout").y, 632);
  EXPECT_EQ(r.host.events.back().name, "flyout://opened");
  // The click on the icon first takes the focus: the flyout hides, and the click itself
  // arrives within 300 ms.
  r.windows.hide_flyout_window();
  r.timers.advance(299ms);
  r.windows.toggle_flyout(TrayClick::LeftUp, r.icon);
  EXPECT_FALSE(r.host.win("flyout").visible);
  r.timers.advance(1ms);
  r.windows.toggle_flyout(TrayClick::LeftUp, r.icon);
  EXPECT_TRUE(r.host.win("flyout").visible);
  // A click while it is open hides it; other buttons do nothing.
  r.windows.toggle_flyout(TrayClick::Other, r.icon);
  EXPECT_TRUE(r.host.win("flyout").visible);
  r.windows.toggle_flyout(TrayClick::LeftUp, r.icon);
  EXPECT_FALSE(r.host.win("flyout").visible);
}

TEST(AppWindows, DoubleClickShowsTheMainWindowAndHidesTheFlyout) {
  WindowsRig r;
  r.windows.toggle_flyout(TrayClick::LeftUp, r.icon);
  EXPECT_FALSE(r.windows.main_shown());
  r.windows.toggle_flyout(TrayClick::LeftDouble, r.icon);
  EXPECT_TRUE(r.windows.main_shown());
  EXPECT_TRUE(r.host.win("main").visible);
  EXPECT_TRUE(r.host.win("main").focused);
  EXPECT_FALSE(r.host.win("flyout").visible);
}

}  // namespace
}  // namespace cv::app
