#include "platform-sim/system_services_sim.hpp"

#include <gtest/gtest.h>

namespace cv::platform::sim {
namespace {

TEST(SimSystemServices, NoServiceOnThisHost) {
  SimSystemServices s;
  EXPECT_FALSE(s.service_available());
  const auto sas = s.send_sas();
  ASSERT_FALSE(sas.has_value());
  EXPECT_EQ(sas.error(), PlatformError::unsupported("the Corvane service is not running"));
  // An installer no test declared trusted is never started.
  const auto installer = s.launch_installer("/tmp/setup.exe");
  ASSERT_FALSE(installer.has_value());
  EXPECT_EQ(installer.error(), PlatformError::other(std::string(SystemServices::kUntrustedInstaller)));
}

TEST(SimSystemServices, MakingTheNetworksPrivateEmptiesThePublicList) {
  SimSystemServices s;
  s.sim_set_public_networks(std::vector<std::string>{"Café", "Hotel"});
  EXPECT_TRUE(s.make_network_private().has_value());
  EXPECT_EQ(s.public_networks(), std::optional<std::vector<std::string>>(std::vector<std::string>{}));

  s.sim_set_public_networks(std::nullopt);  // the network list cannot be read
  const auto r = s.make_network_private();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PlatformError::Kind::Other);
  EXPECT_EQ(s.public_networks(), std::nullopt);
}

}  // namespace
}  // namespace cv::platform::sim
