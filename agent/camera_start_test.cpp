#include "agent/camera_start.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/temp_dir_for_test.hpp"

namespace cv::agent {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(CameraStart, OnlySuffixedOldCopiesOfTheCameraDllAreDeleted) {
  test::TempDir dir;
  for (const char* name : {"corvane_vcam.dll", "corvane_vcam.dll.old", "corvane_vcam.dll.x.bak", "corvane_vcam.dll.1.old",
                           "CORVANE_VCAM.DLL.7.OLD", "other.dll.1.old", "corvane_vcam.dll.1.old.txt"})
    std::ofstream(dir.path() / name) << "x";
  fs::create_directory(dir.path() / "corvane_vcam.dll.2.old");  // a folder of that name is not ours

  remove_old_camera_dlls(dir.path() / "corvane_vcam.dll");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"corvane_vcam.dll", "corvane_vcam.dll.old", "corvane_vcam.dll.x.bak",
                                                         "other.dll.1.old", "corvane_vcam.dll.1.old.txt",
                                                         "corvane_vcam.dll.2.old"}));
  remove_old_camera_dlls(std::nullopt);
  remove_old_camera_dlls(dir.path() / "missing" / "corvane_vcam.dll");
}

TEST(CameraStart, RegistersOnlyWhatIsMissingAndOnlyWhenElevated) {
  test::TempDir dir;
  const fs::path dll = dir.path() / "corvane_vcam.dll";
  std::ofstream(dll) << "x";
  const fs::path other = dir.path() / "old" / "corvane_vcam.dll";
  struct Case {
    const char* name;
    bool offered;
    std::optional<fs::path> file;
    std::optional<fs::path> registered;
    bool elevated;
    bool registers;
  };
  const Case cases[] = {
      {"no virtual cameras on this system", false, dll, std::nullopt, true, false},
      {"no path of our own", true, std::nullopt, std::nullopt, true, false},
      {"the DLL is missing", true, dir.path() / "gone.dll", std::nullopt, true, false},
      {"this installation is registered", true, dll, dll, true, false},
      {"registered letter for letter only", true, dll, dir.path() / "CORVANE_VCAM.DLL", true, true},
      {"nothing registered, elevated", true, dll, std::nullopt, true, true},
      {"another installation registered, elevated", true, dll, other, true, true},
      {"another installation registered, not elevated", true, dll, other, false, false},
      {"nothing registered, not elevated", true, dll, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    std::optional<fs::path> registered_now;
    CameraStartSystem sys{[&] { return c.offered; }, [&] { return c.registered; }, [&] { return c.elevated; },
                          [&](const fs::path& p) -> std::expected<void, platform::PlatformError> {
                            registered_now = p;
                            return std::unexpected(platform::PlatformError::other("RegCreateKeyExW: denied"));
                          }};
    register_camera_at_start(c.file, sys);  // a failed registration only logs
    EXPECT_EQ(registered_now.has_value(), c.registers) << c.name;
    if (registered_now) {
      EXPECT_EQ(*registered_now, dll) << c.name;
    }
  }
}

}  // namespace
}  // namespace cv::agent
