#pragma once
// LAN discovery over mDNS/DNS-SD: each agent announces one `_corvane._udp.local.` instance and
// browses for the others. What is found only supplies dialling addresses; a device is still
// accepted only by its pinned certificate fingerprint.
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.hpp"
#include "net/uuid.hpp"

namespace cv::net {

inline constexpr std::string_view kServiceType = "_corvane._udp.local.";
inline constexpr std::string_view kProtocolText = "65536";

struct DiscoveredPeer {
  Uuid id;
  std::string name;
  std::string version;
  std::uint32_t protocol = 0;
  std::vector<asio::ip::address> addresses;
  std::uint16_t port = 0;
  bool public_network = false;
  std::optional<std::string> vpn;

  std::vector<asio::ip::udp::endpoint> socket_addrs() const;
  bool operator==(const DiscoveredPeer&) const = default;
};

struct DiscoveryEvent {
  enum class Kind { Found, Lost };
  Kind kind = Kind::Found;
  DiscoveredPeer peer;  // Found
  Uuid id;              // Lost (also set for Found)
  // The announcement this is about: its service name and the address of the responder that
  // sent it. One device id may be announced by several; a Lost ends only the one it names.
  std::string service;
  asio::ip::address responder;
  // The responder names its own address, and did so again at least kConfirmAfter after it
  // first did: it has been there that long. A forger's fresh place, however often it sends
  // one, has not.
  bool confirmed = false;
};

inline constexpr std::chrono::seconds kConfirmAfter{1};

// The engine's channel: returns false once the receiving side is gone. Never blocks.
using DiscoverySender = std::function<bool(DiscoveryEvent)>;

// Where the daemon talks; tests use a port of their own so they neither disturb nor hear
// real agents.
struct MdnsOptions {
  std::uint16_t port = 5353;
  asio::ip::address_v4 group = asio::ip::make_address_v4("224.0.0.251");
};

class MdnsDaemon;

struct Discovery {
  std::shared_ptr<MdnsDaemon> daemon;
  Uuid device_id;
  std::optional<std::string> registered;  // full service name of the current announcement
  bool public_network = false;
  std::optional<std::string> vpn;

  Discovery() = default;
  Discovery(Discovery&&) noexcept = default;
  Discovery& operator=(Discovery&&) noexcept = default;
  ~Discovery();
};

std::expected<Discovery, NetError> start_mdns_daemon(const Uuid& device_id, const MdnsOptions& options = {});
std::expected<void, NetError> register_mdns_service(Discovery& discovery, std::string_view name, std::uint16_t port,
                                                    std::string_view version,
                                                    const std::vector<asio::ip::address>& addresses);
std::expected<void, NetError> start_discovery_browser(Discovery& discovery, DiscoverySender sender);
void stop_discovery(Discovery& discovery);

// Names of the announcement.
std::string mdns_label(std::string_view device_name);
std::string mdns_instance_name(std::string_view device_name, const Uuid& device_id);
// The TXT properties in announcement order.
std::vector<std::pair<std::string, std::string>> mdns_txt_properties(const Uuid& device_id, std::string_view name,
                                                                     std::string_view version, bool public_network,
                                                                     const std::optional<std::string>& vpn);

// One resolved announcement as the browse thread sees it, turned into a peer; nothing when it
// has no valid id.
struct ResolvedService {
  std::string full_name;
  std::vector<asio::ip::address> addresses;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> txt;  // raw TXT strings
  bool confirmed = false;         // as DiscoveryEvent::confirmed
};
std::optional<DiscoveredPeer> peer_from_resolved(const ResolvedService& service);
std::uint32_t parse_protocol(std::string_view text);

std::vector<asio::ip::address> parse_ip_list(const std::vector<std::string>& texts);
std::vector<std::string> local_address_strings(std::uint16_t port, const std::vector<asio::ip::address>& addresses);

}  // namespace cv::net
