#pragma once
// A UDP port that no socket holds at this moment, as the kernel hands one out, for a daemon or
// program that a test or benchmark starts next: a port picked at random could be one that
// another test holds.
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>

namespace cv::net::testing {

// Free on `on`: the address the daemon will bind (the wildcard address for one that binds all).
inline std::uint16_t free_udp_port(const asio::ip::address& on = asio::ip::address_v4::loopback()) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(on, 0));
  return s.local_endpoint().port();
}

}  // namespace cv::net::testing
