#pragma once
// Tests that tell hosts apart by their address play a second host at another loopback address
// (127.0.0.2, ...). Linux sends from the address a socket is bound to; wine's sockets send such
// a datagram from 127.0.0.1, or not at all, so those tests first ask.
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>

namespace cv::net::testing {

// Whether a datagram sent from a socket bound to `from` arrives with `from` as its sender.
inline bool loopback_keeps_sender(const char* from) {
  asio::io_context io;
  asio::ip::udp::socket rx(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::error_code ec;
  asio::ip::udp::socket tx(io);
  tx.open(asio::ip::udp::v4(), ec);
  if (!ec) tx.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4(from, ec), 0), ec);
  if (!ec) tx.send_to(asio::buffer("x", 1), rx.local_endpoint(), 0, ec);
  if (ec) return false;
  char byte = 0;
  asio::ip::udp::endpoint sender;
  bool got = false;
  rx.async_receive_from(asio::buffer(&byte, 1), sender, [&](asio::error_code e, std::size_t) { got = !e; });
  io.run_for(std::chrono::seconds(2));
  return got && sender.address() == asio::ip::make_address(from);
}

}  // namespace cv::net::testing
