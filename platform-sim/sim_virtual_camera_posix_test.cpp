#include "platform-sim/sim_virtual_camera.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/temp_dir_for_test.hpp"
#include "platform-sim/sim_webcam.hpp"
#include "cv_platform_sim_test_paths.hpp"

extern char** environ;

namespace cv::platform::sim {
namespace {

using namespace std::chrono_literals;

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(SimFeedVirtualCamera, RegistrationFileDecidesSupportAndHint) {
  test::TempDir dir;
  const auto reg = dir.path() / "camera-registration.json";
  SimFeedVirtualCamera cam(true, reg, "/cv-unused-" + std::to_string(getpid()));
  EXPECT_FALSE(cam.is_supported());
  EXPECT_EQ(cam.setup_hint(),
            "Die virtuelle Kamera ist nicht eingerichtet (Corvane einmal als Administrator starten oder neu installieren)");
  ASSERT_TRUE(SimFeedVirtualCamera::write_registration(reg, dir.path() / "corvane_vcam.dll", true));
  EXPECT_FALSE(cam.is_supported());
  EXPECT_EQ(cam.setup_hint(), "Kamera-Modul fehlt: " + (dir.path() / "corvane_vcam.dll").string());
  std::ofstream(dir.path() / "corvane_vcam.dll") << "x";
  EXPECT_TRUE(cam.is_supported());
  EXPECT_EQ(cam.setup_hint(), std::nullopt);
  EXPECT_TRUE(cam.set_enabled(false));
  SimFeedVirtualCamera old_windows(false, reg, "/cv-unused");
  EXPECT_FALSE(old_windows.is_supported());
  EXPECT_EQ(old_windows.setup_hint(), "Die virtuelle Kamera braucht Windows 11");
  EXPECT_EQ(old_windows.set_enabled(true).error().kind, PlatformError::Kind::Unsupported);
}

// The laptop's whole local road: webcam pictures pushed into the feed reach the call program,
// which asked for 640x360@30, as the moving pattern with rising frame numbers; before and
// after them it shows the placeholder.
TEST(SimFeedVirtualCamera, CallProgramShowsThePatternBetweenPlaceholders) {
  test::TempDir dir;
  const std::string section = "/cv-vcam-sim-test-" + std::to_string(getpid());
  SimFeedVirtualCamera cam(true, dir.path() / "reg.json", section);
  cam.set_state(PictureState::Waiting);

  const std::string dump = (dir.path() / "dump.nv12").string();
  std::vector<std::string> args = {CORVANE_VCAM_SIM, "--section", section, "--width", "640", "--height", "360",
                                   "--fps", "30", "--dump", dump};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, CORVANE_VCAM_SIM, nullptr, nullptr, argv.data(), environ), 0);

  const CameraUse wanted{std::nullopt, 640, 360, 30, true};
  ASSERT_TRUE(eventually([&] { return cam.camera_use() == wanted; }, 10s));
  std::this_thread::sleep_for(300ms);  // a few waiting samples
  {
    SimCameraCapture webcams(SimCameraCapture::default_webcams());
    std::atomic<int> pushed{0};
    auto opened = webcams.open_webcam(std::nullopt, 1280, 720, 30, [&](VideoFrame f) {
      cam.push_frame(f);
      ++pushed;
      return true;
    });
    ASSERT_TRUE(opened);
    ASSERT_TRUE(eventually([&] { return pushed.load() >= 40; }, 20s));
  }
  cam.set_state(PictureState::Idle);
  std::this_thread::sleep_for(400ms);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The program's end clears its heartbeat: the camera is free at once.
  EXPECT_TRUE(eventually([&] { return !cam.camera_use().in_use; }, 3s));
  camera::remove_section_name(section);

  // Read in one go: byte by byte, the dump (hundreds of pictures) took half a minute under
  // ThreadSanitizer.
  const std::string bytes = cv::read_file(dump).value_or("");
  constexpr std::size_t kFrame = 640 * 360 * 3 / 2;
  ASSERT_GT(bytes.size(), 0u);
  ASSERT_EQ(bytes.size() % kFrame, 0u);
  enum class Look { Waiting, Idle, Live };
  std::vector<Look> looks;
  std::vector<std::uint32_t> frames;
  for (std::size_t at = 0; at < bytes.size(); at += kFrame) {
    const auto* y = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
    const bool placeholder = y[0] == 53 && y[kFrame * 2 / 3] == 0x91;
    if (placeholder) {
      looks.push_back(y[280 * 640 + 310] == 147 ? Look::Waiting : Look::Idle);
    } else {
      looks.push_back(Look::Live);
      frames.push_back(read_webcam_pattern(y, 640, 360, 640).frame);
    }
  }
  EXPECT_EQ(looks.front(), Look::Waiting);
  EXPECT_EQ(looks.back(), Look::Idle);
  ASSERT_GE(frames.size(), 20u);
  for (std::size_t i = 1; i < frames.size(); ++i) ASSERT_GE(frames[i], frames[i - 1]) << i;
  EXPECT_GE(frames.back() - frames.front(), 20u);
}

}  // namespace
}  // namespace cv::platform::sim
