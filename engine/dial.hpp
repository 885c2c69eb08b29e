#pragma once
// Dialling the partner: when to dial, which addresses in which order, parallel attempts with
// certificate pinning, and the reconnect back-off.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "engine/engine.hpp"
#include "engine/session_handle.hpp"

namespace cv::engine {

inline constexpr auto kConnectLimit = std::chrono::seconds(5);

// A socket address, or "host:port" resolved only when it is dialled.
struct DialHost {
  std::string text;
  bool operator==(const DialHost&) const = default;
};
using DialCandidate = std::variant<asio::ip::udp::endpoint, DialHost>;

using Subnets = std::vector<std::pair<asio::ip::address_v4, std::uint8_t>>;

// Drops unusable addresses, orders the rest by how likely they reach a LAN partner (stable),
// and removes repeats.
std::vector<asio::ip::udp::endpoint> rank_candidates(const std::vector<asio::ip::udp::endpoint>& addrs,
                                                     const Subnets& local_subnets);

// The system resolver for a "host:port" text (an IPv6 host may be in brackets); empty when it
// does not resolve.
asio::awaitable<std::vector<asio::ip::udp::endpoint>> resolve_host_port(std::string host_port);

// Discovered addresses (ranked), the last known address, then the manual hosts.
std::vector<DialCandidate> build_candidates(const Engine& e, const PeerInfo& partner, const Subnets& local_subnets);

// The delay to use now; the next one grows by 1.7 up to the bound.
Duration next_backoff(Backoff& b);

// One attempt on one candidate: every address of it in turn, each within 5 s, pinned to the
// partner's stored fingerprint.
asio::awaitable<std::expected<ConnectedPeer, net::NetError>> connect_peer(std::shared_ptr<EndpointPort> endpoint,
                                                                          PeerInfo partner, DialCandidate candidate);

// All candidates at once; the first pinned connection runs the handshake. Posts exactly one
// SessionUp or ConnectFailed.
asio::awaitable<void> connect_candidates(PeerInfo partner, std::vector<DialCandidate> candidates,
                                         corvane::v1::Control local_hello, std::shared_ptr<EndpointPort> endpoint,
                                         std::uint64_t session_id, SessionContext ctx);

// The dial step of the tick (while no session runs).
void dial_step(Engine& e);

// Compares two device ids as 128-bit big-endian numbers.
std::strong_ordering compare_device_ids(std::string_view a, std::string_view b);

}  // namespace cv::engine
