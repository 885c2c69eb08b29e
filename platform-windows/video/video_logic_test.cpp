#include "platform-windows/video/video_logic.hpp"

#include <gtest/gtest.h>

namespace cv::platform::win::video {
namespace {

using ::cv::video::OutputInfo;

OutputInfo output(const char* name, std::uint32_t adapter, std::int32_t x, std::uint32_t w, bool attached = true,
                  bool software = false) {
  OutputInfo o;
  o.device_name = name;
  o.adapter_index = adapter;
  o.x = x;
  o.width = w;
  o.height = 1080;
  o.attached = attached;
  o.software = software;
  return o;
}

TEST(WinVideoLogic, TheViewerDevicePrefersTheMonitorOfItsPicture) {
  EXPECT_EQ(viewer_device_preference({0, false, 1920, 0, 1920, 1080}), (PictureRect{1920, 0, 1920, 1080}));
  EXPECT_EQ(viewer_device_preference({1, true, 1920, 0, 640, 1080}), (PictureRect{1920, 0, 640, 1080}));
  EXPECT_EQ(viewer_device_preference({2, false, 1280, 720, 0, 0}), std::nullopt);  // a window: x, y are its size
  EXPECT_EQ(viewer_device_preference({0, false, 0, 0, -5, 1080}), std::nullopt);
  EXPECT_EQ(viewer_device_preference({7, false, 0, 0, 100, 100}), std::nullopt);

  const std::vector<OutputInfo> outputs = {output("\\\\.\\DISPLAY9", 0, -1920, 1920, false),  // detached
                                           output("\\\\.\\DISPLAY8", 2, -1920, 1920, true, true),  // software
                                           output("\\\\.\\DISPLAY1", 0, 0, 1920),
                                           output("\\\\.\\DISPLAY2", 1, 1920, 2560)};
  struct Case {
    std::optional<PictureRect> preferred;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {PictureRect{1920, 0, 2560, 1080}, "\\\\.\\DISPLAY2"},
           {PictureRect{2000, 100, 640, 480}, "\\\\.\\DISPLAY2"},  // inside the second monitor
           {PictureRect{1500, 0, 1000, 1080}, "\\\\.\\DISPLAY2"},  // more of it on the second
           {PictureRect{-1920, 0, 1920, 1080}, "\\\\.\\DISPLAY1"},  // only on outputs that do not count
           {std::nullopt, "\\\\.\\DISPLAY1"},
       }) {
    auto o = viewer_output(outputs, c.preferred);
    ASSERT_EQ(o.has_value(), c.want.has_value());
    if (o) EXPECT_EQ(o->device_name, *c.want);
  }
  EXPECT_EQ(viewer_output({outputs[0], outputs[1]}, std::nullopt), std::nullopt);  // the system's default
  EXPECT_EQ(viewer_output({}, PictureRect{0, 0, 10, 10}), std::nullopt);
}

TEST(WinVideoLogic, SceneRoutes) {
  struct Case {
    std::uint32_t format;
    bool same_device;
    SceneRoute want;
  };
  for (const auto& c : std::vector<Case>{{87, true, SceneRoute::Copy},
                                         {103, true, SceneRoute::VideoProcessor},
                                         {103, false, SceneRoute::OtherDevice},
                                         {87, false, SceneRoute::OtherDevice},
                                         {28, true, SceneRoute::Unsupported},  // RGBA
                                         {0, true, SceneRoute::Unsupported}})
    EXPECT_EQ(scene_route(c.format, c.same_device), c.want) << c.format;
}

}  // namespace
}  // namespace cv::platform::win::video
