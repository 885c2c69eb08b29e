#include <gtest/gtest.h>

#include <cstdio>

#include "platform-windows/screen_source.hpp"
#include "platform-windows/video/capture.hpp"
#include "platform-windows/video/dxgi.hpp"
#include "platform-windows/video/shaders.hpp"
#include "platform-windows/video/viewer.hpp"
#include "video/test_pattern.hpp"
#ifdef CV_HAVE_FFMPEG
#include "platform-windows/video/backend.hpp"
#endif

namespace cv::platform::win::video {
namespace {

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(WinVideoShaders, BothEntriesCompile) {
  for (auto [entry, target] : {std::pair{"vs_main", "vs_5_0"}, {"ps_main", "ps_5_0"}}) {
    auto code = compile_viewer_shaders(entry, target);
    if (!code && code.error().kind == PlatformError::Kind::Unsupported) GTEST_SKIP() << code.error().display();
    ASSERT_TRUE(code) << code.error().display();
    EXPECT_GT(code->size(), 100u) << entry;
  }
}

TEST(WinVideoCapture, OutputsAndAFailedStartAreReported) {
  auto outputs = enumerate_outputs();
  if (outputs)
    for (const auto& o : *outputs)
      std::printf("output %s on %s: %ux%u at %d,%d attached %d\n", o.device_name.c_str(), o.adapter_description.c_str(),
                  o.width, o.height, o.x, o.y, o.attached);
  auto screens = std::make_shared<WinScreenSource>();
  const auto list = screens->screens();
  ASSERT_FALSE(list.empty());
  DxgiCapture cap(screens);
  EXPECT_EQ(cap.start_desktop_capture(0xFFFFFF, 30, [](CaptureEvent) { return true; }).error().display().substr(0, 18),
            outputs ? "device not found: " : outputs.error().display().substr(0, 18));
  auto started = cap.start_desktop_capture(list.front().id, 30, [](CaptureEvent) { return true; });
  if (started) {
    ASSERT_FALSE(under_wine()) << "desktop duplication started under wine";
    cap.stop_capture();
    return;
  }
  std::printf("capture start: %s\n", started.error().display().c_str());
  // Headless wine has no DXGI factory, so the start fails at the enumeration of the outputs;
  // with one, it fails in the capture thread's duplication.
  if (under_wine()) {
    const auto text = started.error().display();
    EXPECT_TRUE(text.starts_with("start DXGI capture: ") || text.find("CreateDXGIFactory1: ") != std::string::npos)
        << text;
  }
  cap.stop_capture();  // harmless without a thread
}

TEST(WinVideoViewer, StartsShowsAndClosesOrSaysWhy) {
  auto p = start_video_window({2, false, 640, 360, 0, 0}, nullptr);
  if (!p) {
    std::printf("viewer: %s\n", p.error().display().c_str());
    EXPECT_TRUE(p.error().display().starts_with("video window: ")) << p.error().display();
    return;
  }
  VideoFrame f;
  f.data = std::make_shared<std::vector<std::uint8_t>>(::cv::video::pattern_frame(1280, 720, {1, 2}));
  f.stride = 1280 * 4, f.width = 1280, f.height = 720;
  auto shown = (*p)->present_frame(f);
  EXPECT_TRUE(shown) << shown.error().display();
  VideoFrame short_rows = f;
  short_rows.stride = 100;
  EXPECT_EQ((*p)->present_frame(short_rows).error().display(), "BGRA frame stride shorter than its width");
  auto rect = (*p)->picture_rect();
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->width, 640u);
  EXPECT_EQ(rect->height, 360u);
  auto closer = (*p)->close_handle();
  (*p)->close();
  EXPECT_TRUE((*p)->is_closed());
  closer();  // harmless once closed
  EXPECT_EQ((*p)->present_frame(f).error().display(), "video window is closed");
  EXPECT_FALSE((*p)->picture_rect());
}

#ifdef CV_HAVE_FFMPEG
TEST(WinVideoBackend, CapabilitiesWithoutAGpuAreEmpty) {
  WinVideoBackend b(std::make_shared<WinScreenSource>());
  const auto enc = b.encoder_capabilities();
  const auto dec = b.decoder_capabilities();
  std::printf("encode %zu codecs (%s), decode %zu codecs\n", enc.codecs.size(), enc.name.c_str(), dec.codecs.size());
  if (under_wine()) {
    EXPECT_TRUE(enc.codecs.empty());
    EXPECT_EQ(enc.max_fps, 0u);
  }
  EXPECT_EQ(b.encoder_capabilities(), enc);  // probed once
  // The decoder falls back to software when no hardware path opens.
  auto d = b.create_decoder({1280, 720, 60, 8'000, VideoCodec::H264, false});
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ((*d)->decoder_name(), "h264 (software)");
}
#endif

}  // namespace
}  // namespace cv::platform::win::video
