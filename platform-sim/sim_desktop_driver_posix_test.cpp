#include "platform-sim/sim_desktop_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <stdlib.h>

#include "base/temp_dir_for_test.hpp"

namespace cv::platform::sim {
namespace {
using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

struct DriverFixture : ::testing::Test {
  cv::test::TempDir dir;
  std::shared_ptr<SimDesktop> desktop;
  std::shared_ptr<SimCapture> capture;
  std::shared_ptr<SimInjector> injector;
  std::mutex mu;
  std::vector<LocalInput> captured;

  DriverFixture() {
    ScreenInfo s;
    s.id = 0, s.width = 1920, s.height = 1080, s.primary = true;
    desktop = std::make_shared<SimDesktop>(std::vector{s});
    capture = std::make_shared<SimCapture>(desktop);
    injector = std::make_shared<SimInjector>(desktop);
  }
  void append(const std::string& text) {
    std::ofstream out(dir / "script", std::ios::app);
    out << text;
  }
  std::string record() { return read_all(dir / "record"); }
};

// The script is followed as it grows; a line runs once it is complete, and the record shows
// the injected calls and the desktop state as they change.
TEST_F(DriverFixture, FollowsTheScriptAndRecordsTheDesktop) {
  SimDesktopDriver driver(desktop, capture, injector, dir / "script", dir / "record");
  append("# the user\nwait capture\nmark started\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(record().find("mark started"), std::string::npos);  // still waiting for the capture
  ASSERT_TRUE(capture->start([this](LocalInput e) {
    std::lock_guard lk(mu);
    captured.push_back(e);
    return true;
  }));
  ASSERT_TRUE(eventually([&] { return record().find("mark started") != std::string::npos; }));

  append("cursor 100 200\nmove 5 0 3 1000\nkey 4 do");  // an incomplete line waits
  ASSERT_TRUE(eventually([&] { return record().find("state cursor=115,200") != std::string::npos; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(std::ranges::count_if(captured, [](const LocalInput& e) { return std::holds_alternative<LocalInput::RawMotion>(e.event); }), 3);
    EXPECT_FALSE(std::ranges::any_of(captured, [](const LocalInput& e) { return std::holds_alternative<LocalInput::Key>(e.event); }));
  }
  append("wn\nbogus line\nmark typed\n");
  ASSERT_TRUE(eventually([&] { return record().find("mark typed") != std::string::npos; }));
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(captured.empty());
    EXPECT_EQ(captured.back(), (LocalInput{LocalInput::Key{true, 4, true}})) << "the desktop got the key";
  }
  EXPECT_NE(record().find("pressed=4"), std::string::npos);
  EXPECT_NE(record().find("error unreadable line: bogus line"), std::string::npos);

  // Injection on this desktop is recorded with the keys it holds.
  injector->key(57, true);
  ASSERT_TRUE(eventually([&] { return record().find("inject key 57 down") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return record().find("keys=57 ") != std::string::npos; }));
  injector->release_all();
  ASSERT_TRUE(eventually([&] { return record().find("inject release_all") != std::string::npos; }));

  // What the engine changes while the script is idle reaches the record too: the capture mode,
  // a warped cursor, the capture stopping.
  capture->set_remote(CaptureMode::Viewer);
  ASSERT_TRUE(eventually([&] { return record().find("mode=2 capture=1") != std::string::npos; }));
  capture->warp_cursor(7, 8);
  ASSERT_TRUE(eventually([&] { return record().find("state cursor=7,8 ") != std::string::npos; }));
  capture->stop();
  ASSERT_TRUE(eventually([&] { return record().find("mode=0 capture=0") != std::string::npos; }));
}

TEST_F(DriverFixture, OnlyTheSimulatedBundleWithTheVariableGetsADriver) {
  Platform p;
  p.screens = std::make_shared<SimDesktopScreens>(desktop);
  p.input_capture = capture;
  p.input_injector = injector;
  ::unsetenv(kSimScriptVariable);
  EXPECT_EQ(driver_from_environment(p, dir.path()), nullptr);
  ::setenv(kSimScriptVariable, (dir / "script").c_str(), 1);
  EXPECT_NE(driver_from_environment(p, dir.path()), nullptr);
  p.input_capture = std::make_shared<SimInputCapture>();
  EXPECT_EQ(driver_from_environment(p, dir.path()), nullptr);
  ::unsetenv(kSimScriptVariable);
}

}  // namespace
}  // namespace cv::platform::sim
