#include "platform-windows/camera/virtual_camera.hpp"

#include <gtest/gtest.h>

#include "platform-windows/camera/registration.hpp"
#include "platform-windows/platform.hpp"

namespace cv::platform::win {
namespace {

TEST(WinVirtualCamera, TheAgentsPlatformCarriesTheCameraAndItsFeedNeverBlocks) {
  const Platform p = build_win_platform();
  ASSERT_NE(dynamic_cast<const WinVirtualCamera*>(p.virtual_camera.get()), nullptr);
  auto& cam = *p.virtual_camera;
  if (!camera::find_create_virtual_camera()) {
    // Windows 10 and wine: the UI tells why, and switching on is refused with the same reason.
    EXPECT_FALSE(cam.is_supported());
    EXPECT_EQ(cam.setup_hint(), "Die virtuelle Kamera braucht Windows 11");
    EXPECT_EQ(cam.set_enabled(true).error(), PlatformError::unsupported(camera::kNeedsWindows11));
  }
  // Whether or not the section could be made, the engine's calls return at once and nobody
  // uses the camera yet.
  cam.set_state(PictureState::Waiting);
  VideoFrame f;
  cam.push_frame(f);
  EXPECT_FALSE(cam.camera_use().in_use);
}

}  // namespace
}  // namespace cv::platform::win
