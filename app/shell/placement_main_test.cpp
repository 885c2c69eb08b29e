// The main window's place and smallest size on a monitor.
#include <gtest/gtest.h>

#include "app/shell/placement.hpp"

namespace cv::app {
namespace {

Monitor monitor(std::int32_t wx, std::int32_t wy, std::uint32_t ww, std::uint32_t wh, double scale) {
  Monitor m;
  m.x = wx;
  m.y = wy;
  m.width = ww;
  m.height = wh + 48;
  m.work_x = wx;
  m.work_y = wy;
  m.work_width = ww;
  m.work_height = wh;
  m.scale = scale;
  m.primary = true;
  return m;
}

TEST(MainWindowPlace, CentredAtItsSizeAndNeverBelowTheSmallest) {
  struct Case {
    const char* what;
    Monitor m;
    Rect want;
  };
  const std::vector<Case> cases = {
      {"full HD at 100 %", monitor(0, 0, 1920, 1032, 1.0), {410, 156, 1100, 720}},
      {"at 150 %, scaled", monitor(0, 0, 2560, 1392, 1.5), {455, 156, 1650, 1080}},
      {"a monitor left of the primary", monitor(-1920, 0, 1920, 1032, 1.0), {-1510, 156, 1100, 720}},
      {"a work area below the top taskbar", monitor(0, 40, 1920, 1040, 1.0), {410, 200, 1100, 720}},
      {"a small work area: cut to it", monitor(0, 0, 1000, 700, 1.0), {0, 0, 1000, 700}},
      {"smaller than the smallest size: the work area", monitor(0, 0, 800, 560, 1.0), {0, 0, 800, 560}},
  };
  for (const auto& c : cases) EXPECT_EQ(main_window_rect(c.m), c.want) << c.what;
}

// The sizes are the web view's: the system's frame comes on top, and the whole window is what is
// centred and cut to the work area.
TEST(MainWindowPlace, TheFrameComesAroundTheClientArea) {
  const Frame thick{7, 7, 7, 7};
  struct Case {
    const char* what;
    Monitor m;
    Rect want;
  };
  const std::vector<Case> cases = {
      {"full HD at 100 %", monitor(0, 0, 1920, 1032, 1.0), {403, 149, 1114, 734}},
      {"at 150 %, scaled", monitor(0, 0, 2560, 1392, 1.5), {448, 149, 1664, 1094}},
      {"a small work area: the window fits it", monitor(0, 0, 1000, 700, 1.0), {0, 0, 1000, 700}},
      {"smaller than the smallest size: the window fits it", monitor(0, 0, 800, 560, 1.0), {0, 0, 800, 560}},
  };
  for (const auto& c : cases) EXPECT_EQ(main_window_rect(c.m, thick), c.want) << c.what;
  // A frame only at the top (a caption) and on the sides.
  EXPECT_EQ(main_window_rect(monitor(0, 0, 1920, 1032, 1.0), Frame{1, 30, 1, 1}), (Rect{409, 140, 1102, 751}));
  EXPECT_EQ(with_frame(Rect{5, 6, 1350, 900}, Frame{4, 5, 6, 7}), (Rect{5, 6, 1360, 912}));
}

TEST(MainWindowPlace, TheSmallestSizeIs900By600LogicalPixels) {
  EXPECT_EQ(main_min_size(1.0), (Rect{0, 0, 900, 600}));
  EXPECT_EQ(main_min_size(1.25), (Rect{0, 0, 1125, 750}));
  EXPECT_EQ(main_min_size(2.0), (Rect{0, 0, 1800, 1200}));
}

// Small screens at high scales, with a taskbar of 40 pixels at 100 % (48 at 125 %, 70 at 175 %,
// 80 at 200 %) and a frame of 8 pixels a side: 900 x 600 logical pixels and the frame are taller
// than the work area, and neither the smallest nor the first size may leave it.
TEST(MainWindowPlace, SmallScreensAtHighScalesHoldTheWholeWindow) {
  const Frame frame{8, 8, 8, 8};
  struct Case {
    const char* what;
    Monitor m;
    Rect least, start;
  };
  const std::vector<Case> cases = {
      {"1366 x 768 at 125 %", monitor(0, 0, 1366, 720, 1.25), {0, 0, 1141, 720}, {0, 0, 1366, 720}},
      {"1920 x 1080 at 175 %", monitor(0, 0, 1920, 1010, 1.75), {0, 0, 1591, 1010}, {0, 0, 1920, 1010}},
      {"1920 x 1080 at 200 %", monitor(0, 0, 1920, 1000, 2.0), {0, 0, 1816, 1000}, {0, 0, 1920, 1000}},
      {"1920 x 1080 at 100 %: room enough", monitor(0, 0, 1920, 1040, 1.0), {0, 0, 916, 616}, {402, 152, 1116, 736}},
      {"a work area below a top taskbar", monitor(0, 40, 1366, 720, 1.25), {0, 0, 1141, 720}, {0, 40, 1366, 720}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main_min_window(c.m, frame), c.least) << c.what;
    const Rect start = main_window_rect(c.m, frame);
    EXPECT_EQ(start, c.start) << c.what;
    EXPECT_GE(start.x, c.m.work_x) << c.what;
    EXPECT_GE(start.y, c.m.work_y) << c.what;
    EXPECT_LE(std::int64_t{start.x} + start.w, std::int64_t{c.m.work_x} + c.m.work_width) << c.what;
    EXPECT_LE(std::int64_t{start.y} + start.h, std::int64_t{c.m.work_y} + c.m.work_height) << c.what;
  }
}

}  // namespace
}  // namespace cv::app
