#include <gtest/gtest.h>

#include "platform/system_services.hpp"

namespace cv::platform {
namespace {

InterfaceAddress ia(const char* name, const char* addr, unsigned prefix) {
  return {name, asio::ip::make_address_v4(addr), prefix};
}

TEST(CapturedRoute, DirectOnTheBestInterfacesOwnSubnet) {
  const std::vector<InterfaceAddress> list = {ia("Ethernet", "192.168.1.10", 24), ia("WireGuard", "192.168.1.200", 24)};
  // The best interface holds the subnet itself: direct, even though another one shares it.
  EXPECT_EQ(captured_route(asio::ip::make_address_v4("192.168.1.20"), "Ethernet", list), std::nullopt);
  // The tunnel took the route although the LAN adapter is on the partner's subnet.
  EXPECT_EQ(captured_route(asio::ip::make_address_v4("192.168.1.20"), "WireGuard",
                           {ia("Ethernet", "192.168.1.10", 24), ia("WireGuard", "10.8.0.2", 24)}),
            std::optional<std::string>("WireGuard"));
  // An address on no local subnet: an ordinary routed destination.
  EXPECT_EQ(captured_route(asio::ip::make_address_v4("8.8.8.8"), "WireGuard", list), std::nullopt);
}

TEST(CapturedRoute, OnlyPrefixLengthsOneTo31Count) {
  EXPECT_EQ(captured_route(asio::ip::make_address_v4("10.0.0.5"), "tun0",
                           {ia("eth0", "10.0.0.5", 32), ia("tun0", "172.16.0.1", 16)}),
            std::nullopt);
  EXPECT_EQ(captured_route(asio::ip::make_address_v4("10.0.0.5"), "tun0",
                           {ia("eth0", "10.0.0.1", 0), ia("tun0", "172.16.0.1", 16)}),
            std::nullopt);
  EXPECT_EQ(captured_route(asio::ip::make_address_v4("10.0.0.5"), "tun0",
                           {ia("eth0", "10.0.0.1", 31), ia("tun0", "172.16.0.1", 16)}),
            std::nullopt);  // 10.0.0.0/31 holds .0 and .1 only
  EXPECT_EQ(captured_route(asio::ip::make_address_v4("10.0.0.1"), "tun0",
                           {ia("eth0", "10.0.0.0", 31), ia("tun0", "172.16.0.1", 16)}),
            std::optional<std::string>("tun0"));
}

}  // namespace
}  // namespace cv::platform
