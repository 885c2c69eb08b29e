#pragma once
// An in-memory transport with the same Connection and stream handles as QUIC, for engine and
// session tests: no sockets, no TLS, but the same stream ids, ordering, flow-control waits,
// stream limits, datagram buffers, close codes and idle timeout.
#include <memory>
#include <string>
#include <vector>

#include "net/connection.hpp"
#include "net/transport.hpp"

namespace cv::net {

struct FakeLinkOptions {
  TransportSettings settings;
  std::optional<std::string> alpn = std::string(kAlpnSession);
  std::vector<std::uint8_t> client_cert;  // what each side presents as its certificate DER
  std::vector<std::uint8_t> server_cert;
  asio::ip::udp::endpoint client_address{asio::ip::make_address("127.0.0.1"), 50001};
  asio::ip::udp::endpoint server_address{asio::ip::make_address("127.0.0.1"), 47820};
};

class FakeLink {
public:
  explicit FakeLink(const FakeLinkOptions& options = {});
  ~FakeLink();
  FakeLink(const FakeLink&) = delete;
  FakeLink& operator=(const FakeLink&) = delete;

  // The two ends; move them out to let the last handle close the connection.
  Connection client;  // the dialling side: its streams have the client ids (0, 2, 4, ...)
  Connection server;

  // While set, nothing crosses the link in either direction, as if the server had gone away.
  void set_server_silenced(bool silenced);

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace cv::net
