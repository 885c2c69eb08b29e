#pragma once
// The machine's own IPv4 addresses, and a name for the calling thread.
#include <asio/ip/address_v4.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cv::net {

// Every non-loopback IPv4 address with its prefix length, in the system's order; empty when
// the interface list cannot be read.
std::vector<std::pair<asio::ip::address_v4, std::uint8_t>> local_ipv4_subnets();

// The IPv4 addresses of the interfaces that can carry multicast, loopback included, so that
// two agents on one machine hear each other.
std::vector<asio::ip::address_v4> multicast_ipv4_interfaces();

}  // namespace cv::net
