#include "platform-windows/camera/consent_logic.hpp"

#include <gtest/gtest.h>

namespace cv::platform::win::camera {
namespace {

ConsentEntry in_use(std::string name, std::uint64_t start) { return {std::move(name), start, 0}; }

TEST(CameraConsent, LabelsOfPackagedAppsAndPrograms) {
  EXPECT_EQ(packaged_app_label("Microsoft.WindowsCamera_8wekyb3d8bbwe"), "Microsoft.WindowsCamera");
  EXPECT_EQ(packaged_app_label("MSTeams_8wekyb3d8bbwe_extra"), "MSTeams");
  EXPECT_EQ(packaged_app_label("NoUnderscore"), "NoUnderscore");
  EXPECT_EQ(program_label("C:#Program Files#Zoom#bin#Zoom.exe"), "Zoom.exe");
  EXPECT_EQ(program_label("obs64.exe"), "obs64.exe");
  EXPECT_EQ(program_label("C:#Program Files#Corvane#corvane-agent.exe"), std::nullopt);
  EXPECT_EQ(program_label("C:#Program Files#Corvane#CORVANE-AGENT.EXE"), std::nullopt);
  EXPECT_EQ(program_label("C:#Tools#corvane-agent.exe.old"), "corvane-agent.exe.old");
}

TEST(CameraConsent, TheAppInUseThatStartedLastWins) {
  struct Case {
    const char* what;
    std::vector<ConsentEntry> packaged, programs;
    std::optional<std::string> app;
  };
  const std::vector<Case> cases{
      {"nothing recorded", {}, {}, std::nullopt},
      {"a program started later than a packaged app",
       {in_use("MSTeams_8wekyb3d8bbwe", 100)},
       {in_use("C:#Program Files#Zoom#bin#Zoom.exe", 200)},
       "Zoom.exe"},
      {"equal starts: the packaged app, looked at first",
       {in_use("MSTeams_8wekyb3d8bbwe", 200)},
       {in_use("C:#Program Files#Zoom#bin#Zoom.exe", 200)},
       "MSTeams"},
      {"a stopped use does not count",
       {{"MSTeams_8wekyb3d8bbwe", 300, 310}},
       {in_use("C:#Zoom.exe", 200)},
       "Zoom.exe"},
      {"never started does not count", {{"MSTeams_x", 0, 0}}, {}, std::nullopt},
      {"a missing value does not count",
       {{"MSTeams_x", 300, std::nullopt}},
       {{"C:#Zoom.exe", std::nullopt, 0}},
       std::nullopt},
      {"the programs' key among the packaged ones is passed over", {in_use("NonPackaged", 900)}, {}, std::nullopt},
      {"the agent itself is passed over",
       {},
       {in_use("C:#Corvane#corvane-agent.exe", 900), in_use("C:#OBS#obs64.exe", 100)},
       "obs64.exe"},
      {"the later of two programs", {}, {in_use("C:#a.exe", 100), in_use("C:#b.exe", 150), in_use("C:#c.exe", 120)}, "b.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(camera_consumer(c.packaged, c.programs), c.app) << c.what;
}

}  // namespace
}  // namespace cv::platform::win::camera
