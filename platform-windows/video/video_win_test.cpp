#include <gtest/gtest.h>

#include <cstdio>

#include "platform-windows/screen_source.hpp"
#include "platform-windows/video/capture.hpp"
#include "platform-windows/video/dxgi.hpp"
#include "platform-windows/video/shaders.hpp"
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
