#pragma once
// The engine's view of the network layer: the QUIC endpoint, the paired-peer list, mDNS and a
// running session. The network layer and the session code implement these; the engine core
// depends on nothing else of theirs, which keeps its tests free of sockets.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "corvane/v1/control.pb.h"
#include "engine/api/session_link.hpp"
#include "corvane/v1/input.pb.h"
#include "net/connection.hpp"
#include "net/error.hpp"
#include "net/fingerprint.hpp"

namespace cv::engine {

class EndpointPort {
public:
  virtual ~EndpointPort() = default;
  virtual std::expected<asio::ip::udp::endpoint, net::NetError> local_addr() const = 0;
  // The next incoming connection whose handshake completed, or none once the endpoint is closed.
  virtual asio::awaitable<std::optional<net::Connection>> accept() = 0;
  // Dials `remote` offering one ALPN (net::kAlpnSession or net::kAlpnPairing) with this
  // device's certificate; the handshake has completed when it returns a connection. Pinning
  // the partner's certificate is the caller's.
  virtual asio::awaitable<std::expected<net::Connection, net::NetError>> connect(asio::ip::udp::endpoint remote,
                                                                                std::string_view alpn) = 0;
  // Moves the endpoint onto a new UDP socket bound to `addr`; running connections stay. May
  // wait (the old address can stay busy for a moment), so the engine does not await it inline.
  virtual asio::awaitable<std::expected<void, net::NetError>> rebind(asio::ip::udp::endpoint addr) = 0;
  // Closes every connection and ends accept(); never fails.
  virtual void close(std::uint32_t code, std::string_view reason) = 0;
};

struct PeerInfo {
  std::string id;  // 36-character device id
  std::string name;
  std::optional<std::string> last_ip;
  std::optional<std::uint16_t> last_port;
  std::string fingerprint;  // 64 lower-case hex digits of the certificate's SHA-256
  bool renamed = false;     // the user named it: its Hello name does not replace that
};

// The paired peers in store order (a copy taken under the store's read lock). Device ids are
// the 36-character texts; every change writes peers.toml before it returns, so callers run
// the changes on the blocking pool or accept a short write.
class PeerDirectory {
public:
  virtual ~PeerDirectory() = default;
  virtual std::vector<PeerInfo> list() const = 0;
  virtual std::optional<PeerInfo> get(std::string_view id) const = 0;
  virtual std::optional<PeerInfo> find_by_fingerprint(const net::Fingerprint& fingerprint) const = 0;
  // Stores the new partner in place of every other. A failed write keeps it in memory, or with
  // `undo_on_failure` leaves the stored peers as they were.
  virtual std::expected<void, net::NetError> replace_partner(std::string_view id, std::string name,
                                                             const std::array<std::uint8_t, 32>& fingerprint,
                                                             bool undo_on_failure = false) = 0;
  // False when no entry has the id. A failed write leaves the entry stored, as the file has it.
  virtual std::expected<bool, net::NetError> remove(std::string_view id) = 0;
  // The user's name for the peer.
  virtual std::expected<void, net::NetError> rename(std::string_view id, std::string name) = 0;
  // The name the peer gives itself, for a peer the user never renamed.
  virtual std::expected<void, net::NetError> take_own_name(std::string_view id, std::string name) = 0;
  virtual std::expected<void, net::NetError> set_last_address(std::string_view id, std::string ip,
                                                              std::uint16_t port) = 0;
};

// The mDNS daemon with its announcement. The announced public-network flag and VPN name are
// kept by the engine (DiscoveryState) and passed with every registration.
class DiscoveryPort {
public:
  virtual ~DiscoveryPort() = default;
  virtual std::expected<void, net::NetError> announce(const std::string& device_name, std::uint16_t port,
                                                      std::string_view version,
                                                      const std::vector<asio::ip::address>& addresses,
                                                      bool public_network,
                                                      const std::optional<std::string>& vpn_name) = 0;
  // Withdraws the announcement and stops the daemon; never fails.
  virtual void stop() = 0;
};


}  // namespace cv::engine
