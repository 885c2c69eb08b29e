#pragma once
// A UDP port that no socket holds at this moment, for a daemon or program that a test or
// benchmark starts next. It is taken below the kernel's ephemeral range: a port the kernel hands
// out for port 0 is soon handed out again, to any socket bound meanwhile (the tests running
// beside open many), and the program then cannot bind it.
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <fstream>
#include <random>

namespace cv::net::testing {

inline std::uint16_t ephemeral_port_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (in >> low && low > 0 && low <= 65535) return static_cast<std::uint16_t>(low);
  return 49152;  // the range IANA and Windows use
}

// Free on `on`: the address the daemon will bind (the wildcard address for one that binds all).
inline std::uint16_t free_udp_port(const asio::ip::address& on = asio::ip::address_v4::loopback()) {
  asio::io_context io;
  const unsigned low = ephemeral_port_low();
  const unsigned start = low > 11024 ? low - 10000 : 1024;
  if (start < low) {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<unsigned> port(start, low - 1);
    for (int i = 0; i < 200; ++i) {
      asio::ip::udp::socket s(io);
      std::error_code ec;
      s.open(on.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
      if (!ec) s.bind(asio::ip::udp::endpoint(on, static_cast<std::uint16_t>(port(pick))), ec);
      if (!ec) return s.local_endpoint().port();
    }
  }
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(on, 0));
  return s.local_endpoint().port();
}

}  // namespace cv::net::testing
