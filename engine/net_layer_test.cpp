#include <gtest/gtest.h>

#include "base/temp_dir_for_test.hpp"
#include "engine/net_layer.hpp"
#include "engine/test_support.hpp"
#include "platform-sim/secret_store_sim.hpp"

namespace cv::engine {
namespace {

TEST(RealNetLayer, LoadsIdentityAndPeersAndBindsTheGivenAddress) {
  cv::test::TempDir dir;
  platform::sim::SealedSecretStore store(dir.path() / "keys", false);
  auto net = make_net_layer();
  auto id = net->load_identity(dir.path() / "identity.bin", &store);
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(id->device_id.size(), 36u);
  // Loaded again: the same device.
  auto again = net->load_identity(dir.path() / "identity.bin", &store);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->device_id, id->device_id);
  auto peers = net->load_peers(dir.path() / "peers.toml");
  ASSERT_TRUE(peers.has_value());
  EXPECT_TRUE((*peers)->list().empty());
  auto ep = net->bind_endpoint(*id, *peers, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(ep.has_value()) << ep.error().display();
  auto local = (*ep)->local_addr();
  ASSERT_TRUE(local.has_value());
  EXPECT_NE(local->port(), 0);
  // The same address taken again is refused, not moved to another port.
  auto second = net->bind_endpoint(*id, *peers, *local);
  EXPECT_FALSE(second.has_value());
  (*ep)->close(0, "shutdown");
}

}  // namespace
}  // namespace cv::engine
