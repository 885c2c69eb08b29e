#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/temp_dir_for_test.hpp"
#include "platform-sim/system_services_sim.hpp"

namespace cv::platform::sim {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SimInstallerLaunch, OnlyADeclaredInstallerStartsAndGetsSlashP) {
  test::TempDir t;
  const fs::path installer = t / "Corvane-Setup-9.9.9.exe";
  const fs::path marker = t / "ran";
  std::ofstream(installer) << "#!/bin/sh\necho \"$1\" > '" << marker.string() << "'\n";
  ::chmod(installer.c_str(), 0755);
  SimSystemServices s;
  ASSERT_FALSE(s.launch_installer(installer.string()));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(marker)) << "an untrusted installer ran";
  s.sim_trust_installer(installer.string());
  ASSERT_TRUE(s.launch_installer(installer.string()));
  std::error_code ec;
  for (int i = 0; i < 200 && (fs::file_size(marker, ec) == 0 || ec); ++i) std::this_thread::sleep_for(50ms);
  std::string arg;
  std::ifstream(marker) >> arg;
  EXPECT_EQ(arg, "/P");
}

}  // namespace
}  // namespace cv::platform::sim
