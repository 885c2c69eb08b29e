// cmd.exe as the installer start uses it, under the real system (wine's cmd in the test runs).
#include "service/system_services_win.hpp"

#include "base/temp_dir_for_test.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

namespace cv::service {
namespace {

TEST(WinRunCmd, ExitCodeAndWorkingFolder) {
  const auto code = run_cmd_hidden({"/d /c exit 7", std::nullopt});
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, 7u);

  // Spaces in the name: the working folder reaches the process whole.
  const cv::test::TempDir tmp;
  const auto dir = tmp / "cv cmd";
  std::filesystem::create_directory(dir);
  std::ofstream(dir / "marker.txt") << "x";
  const auto found = run_cmd_hidden({"/d /c if exist marker.txt (exit 0) else (exit 1)", dir.string()});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, 0u);
}

TEST(WinRunCmd, AMissingWorkingFolderIsAStartFailure) {
  const auto r = run_cmd_hidden({"/d /c exit 0", std::string("C:\\no such folder\\at all")});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

// No Corvane service runs in the test environment: the pipe does not exist.
TEST(WinSystemServicesAssembly, WithoutTheServiceNothingIsSentAndTheTextsSaySo) {
  const auto services = make_win_system_services();
  EXPECT_FALSE(services->service_available());
  const auto sas = services->send_sas();
  ASSERT_FALSE(sas.has_value());
  EXPECT_EQ(sas.error(), platform::PlatformError::unsupported("the Corvane service is not running"));
  EXPECT_FALSE(services->route_interface(asio::ip::make_address("fe80::1")).has_value());
}

}  // namespace
}  // namespace cv::service
