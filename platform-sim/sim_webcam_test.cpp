#include "platform-sim/sim_webcam.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "camera/nv12.hpp"

namespace cv::platform::sim {
namespace {

using namespace std::chrono_literals;

struct Pictures {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<VideoFrame> got;
  bool accept = true;
  Sink<VideoFrame> sink() {
    return [this](VideoFrame f) {
      std::lock_guard lk(mu);
      got.push_back(std::move(f));
      cv.notify_all();
      return accept;
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
};

TEST(SimWebcam, PatternSurvivesConversionAndScaling) {
  std::vector<std::uint8_t> bgra;
  draw_webcam_pattern(bgra, 1280, 720, 0x80000001u, 123456789u);
  for (auto [w, h] : {std::pair{640u, 360u}, std::pair{1280u, 720u}, std::pair{320u, 180u}}) {
    std::vector<std::uint8_t> nv12(std::size_t{w} * h * 3 / 2);
    camera::scale_into_nv12(bgra, 1280, 720, 1280 * 4, nv12, w, h);
    auto code = read_webcam_pattern(nv12.data(), w, h, w);
    EXPECT_EQ(code.frame, 0x80000001u) << w;
    EXPECT_EQ(code.time_ms, 123456789u) << w;
  }
}

TEST(SimWebcam, OpensTheClosestModeAndDeliversRisingFrames) {
  SimCameraCapture cams(SimCameraCapture::default_webcams());
  auto list = cams.list_cameras();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  Pictures pics;
  auto opened = cams.open_webcam(std::nullopt, 640, 360, 30, pics.sink());
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->description, "Simulierte Webcam 640x360 @ 30 fps (raw), asked 640x360 @ 30");
  ASSERT_TRUE(pics.wait_for(3));
  opened->handle.reset();
  std::lock_guard lk(pics.mu);
  for (std::size_t i = 0; i < pics.got.size(); ++i) {
    const auto& f = pics.got[i];
    ASSERT_EQ(f.width, 640u);
    ASSERT_EQ(f.stride, 640u * 4);
    std::vector<std::uint8_t> nv12(640 * 360 * 3 / 2);
    camera::scale_into_nv12(*f.bgra(), 640, 360, f.stride, nv12, 640, 360);
    EXPECT_EQ(read_webcam_pattern(nv12.data(), 640, 360, 640).frame, i);
  }
}

TEST(SimWebcam, Faults) {
  SimCameraCapture cams(SimCameraCapture::default_webcams());
  Pictures pics;
  auto missing = cams.open_webcam(std::string("nope"), 640, 360, 30, pics.sink());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), PlatformError::device_not_found("nope"));
  cams.set_fault({SimWebcamFault::Kind::AccessDenied});
  auto denied = cams.open_webcam(std::nullopt, 640, 360, 30, pics.sink());
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().text.find("Kein Zugriff auf die Webcam"), std::string::npos);
  cams.set_fault({SimWebcamFault::Kind::NotFound});
  auto gone = cams.open_webcam(std::nullopt, 640, 360, 30, pics.sink());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), PlatformError::device_not_found("Webcam"));

  cams.set_fault({SimWebcamFault::Kind::StopAfter, 2});
  auto short_run = cams.open_webcam(std::nullopt, 320, 180, 30, pics.sink());
  ASSERT_TRUE(short_run);
  ASSERT_TRUE(pics.wait_for(2));
  for (int i = 0; i < 200 && cams.running() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cams.running(), 0u);
  {
    std::lock_guard lk(pics.mu);
    EXPECT_EQ(pics.got.size(), 2u);
  }

  cams.set_fault({SimWebcamFault::Kind::NoPictures});
  Pictures silent;
  auto quiet = cams.open_webcam(std::nullopt, 320, 180, 30, silent.sink());
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(silent.wait_for(1, 200ms));
}

TEST(SimWebcam, ReaderEndsWhenNobodyTakesPictures) {
  SimCameraCapture cams(SimCameraCapture::default_webcams());
  Pictures pics;
  pics.accept = false;
  auto opened = cams.open_webcam(std::nullopt, 640, 360, 30, pics.sink());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(pics.wait_for(1));
  for (int i = 0; i < 200 && cams.running() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cams.running(), 0u);
}

}  // namespace
}  // namespace cv::platform::sim
