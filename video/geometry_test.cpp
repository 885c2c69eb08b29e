#include "video/geometry.hpp"

#include <gtest/gtest.h>

namespace cv::video {
namespace {

TEST(Placement, FitRect) {
  struct Case {
    std::uint32_t sw, sh, tw, th;
    FitRect want;
  };
  for (const auto& c : std::vector<Case>{
           {1920, 1200, 1920, 1080, {96, 0, 1824, 1080}},
           {1280, 720, 1920, 1080, {0, 0, 1920, 1080}},
           {2560, 1600, 2560, 1440, {128, 0, 2432, 1440}},
           {1000, 1, 64, 64, {0, 30, 64, 32}},   // a sliver is still 2 high, on even rows
           {0, 0, 100, 50, {24, 0, 74, 50}},     // no size counts as 1 x 1
           {1, 3, 2, 2, {0, 0, 2, 2}},
       }) {
    EXPECT_EQ(fit_rect(c.sw, c.sh, c.tw, c.th), c.want) << c.sw << "x" << c.sh << " in " << c.tw << "x" << c.th;
  }
}

TEST(Placement, LetterboxAndPictureRect) {
  EXPECT_EQ(letterbox(1280, 800, 1920, 1080), (Letterbox{0, 40, 1280, 720}));
  EXPECT_EQ(letterbox(1000, 1000, 1920, 1080), (Letterbox{0, 218, 1000, 563}));
  EXPECT_EQ(letterbox(1920, 1080, 1280, 720), (Letterbox{0, 0, 1920, 1080}));
  EXPECT_EQ(letterbox(1000, 400, 1920, 1080), (Letterbox{144, 0, 711, 400}));

  EXPECT_EQ(picture_rect_of(100, 50, 1280, 800, std::pair{1920u, 1080u}), (platform::PictureRect{100, 90, 1280, 720}));
  EXPECT_EQ(picture_rect_of(100, 50, 1280, 800, std::nullopt), (platform::PictureRect{100, 50, 1280, 800}));
  EXPECT_EQ(picture_rect_of(0, 0, 0, 800, std::pair{1920u, 1080u}), std::nullopt);
}

OutputInfo out(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
               bool attached = true, bool software = false, std::uint64_t luid = 1) {
  OutputInfo o;
  o.device_name = std::move(name);
  o.x = x, o.y = y, o.width = w, o.height = h;
  o.attached = attached;
  o.software = software;
  o.adapter_luid = luid;
  return o;
}

TEST(Placement, OutputForRect) {
  const std::vector<OutputInfo> outs = {out("A", 0, 0, 1920, 1080), out("B", 1920, 0, 1920, 1080),
                                        out("SW", 0, 0, 3840, 1080, true, true), out("OFF", 0, 0, 1000, 1000, false)};
  EXPECT_EQ(find_output_for_rect(outs, 1920, 0, 1920, 1080)->device_name, "B");
  EXPECT_EQ(find_output_for_rect(outs, 960, 0, 1920, 1080)->device_name, "B");  // equal overlap: the later one
  EXPECT_EQ(find_output_for_rect(outs, 100, 0, 1920, 1080)->device_name, "A");
  EXPECT_EQ(find_output_for_rect(outs, 0, 0, 1000, 1000)->device_name, "A");  // the detached exact match is not taken
  EXPECT_FALSE(find_output_for_rect(outs, 5000, 0, 100, 100));
  EXPECT_FALSE(find_output_for_rect({out("SW", 0, 0, 100, 100, true, true)}, 0, 0, 100, 100));
}

TEST(Placement, OutputAfterADisplayChange) {
  auto target = out("\\\\.\\DISPLAY2", 1920, 0, 2560, 1440, true, false, 7);
  auto moved = out("\\\\.\\DISPLAY2", 0, 0, 2560, 1440);
  moved.output_index = 1;
  EXPECT_EQ(rematch_output({out("X", 1920, 0, 1920, 1080), moved}, target), moved);
  auto renamed = out("\\\\.\\DISPLAY9", 1920, 0, 2560, 1440, true, false, 7);
  EXPECT_EQ(rematch_output({renamed}, target), renamed);
  auto only = out("\\\\.\\DISPLAY5", 0, 0, 2560, 1440, true, false, 9);
  EXPECT_EQ(rematch_output({out("X", 0, 0, 1920, 1080), only}, target), only);
  EXPECT_FALSE(rematch_output({only, out("\\\\.\\DISPLAY6", 2560, 0, 2560, 1440, true, false, 9)}, target));
}

TEST(Placement, AppBarEdge) {
  const EdgeRect monitor{0, 0, 1920, 1080};
  EXPECT_EQ(appbar_edge({1280, 0, 1920, 1080}, monitor), AppBarEdge::Right);
  EXPECT_EQ(appbar_edge({1281, 0, 1919, 1080}, monitor), AppBarEdge::Right);  // within one pixel
  EXPECT_EQ(appbar_edge({1, 0, 640, 1080}, monitor), AppBarEdge::Left);
  EXPECT_FALSE(appbar_edge({0, 0, 1920, 1080}, monitor));    // both sides
  EXPECT_FALSE(appbar_edge({100, 0, 1000, 1080}, monitor));  // neither
}

}  // namespace
}  // namespace cv::video
