// The agent's system services as the Windows build puts them together, under the real system.
#include "service/system_services_win.hpp"

#include <gtest/gtest.h>

#include <windows.h>


namespace cv::service {
namespace {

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
