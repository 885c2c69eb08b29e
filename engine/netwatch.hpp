#pragma once
// Pieces of the network watch that are pure functions of their inputs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "engine/engine.hpp"

namespace cv::engine {

struct RouteCandidate {
  std::string label;
  asio::ip::address ip;
  bool operator==(const RouteCandidate&) const = default;
};

// The partner addresses a route check walks, in order: each paired peer's discovered
// addresses then its last address, then the manual hosts that are IP addresses (with or
// without a port); IPv6 entries and repeats of the entry before are removed.
std::vector<RouteCandidate> route_candidates(const std::vector<PeerInfo>& peers,
                                             const DiscoveredTable& discovered,
                                             const std::vector<std::string>& manual_hosts);

// "1.2.3.4", "1.2.3.4:47820", "::1", "[::1]:47820": the address; anything else none.
std::optional<asio::ip::address> parse_ip_or_socket(std::string_view text);

// The texts that parse as IP addresses, in order.
std::vector<asio::ip::address> parse_ip_list(const std::vector<std::string>& texts);

}  // namespace cv::engine
