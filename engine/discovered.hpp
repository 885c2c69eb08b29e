#pragma once
// The devices found on the LAN, as the engine keeps them. Anyone on the LAN can announce any
// device id, so per id each announcement (its service, from its responder) is a candidate of its
// own; the table is bounded, and a paired device is never pushed out for an unpaired one.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "engine/events.hpp"

namespace cv::engine {

inline constexpr std::size_t kMaxDiscoveredDevices = 64;
inline constexpr std::size_t kMaxAnnouncementsPerDevice = 4;
// A device not heard of again for this long is gone, whatever life its records claimed.
inline constexpr auto kDiscoveredTtl = std::chrono::seconds(120);

struct DiscoveredEntry {
  DiscoveredEntry() = default;
  // An entry of one announcement.
  DiscoveredEntry(DiscoveredDevice one) { sources.push_back(std::move(one)); }  // NOLINT(google-explicit-constructor)

  std::vector<DiscoveredDevice> sources;  // newest first; never empty while in the table

  // What the UI shows: the newest announcement.
  const DiscoveredDevice& newest() const { return sources.front(); }
  // Every announced address with its announcement's port, newest announcement first.
  std::vector<asio::ip::udp::endpoint> socket_addrs() const;
};

using DiscoveredTable = std::map<std::string, DiscoveredEntry>;

// Takes one announcement of a device, seen at `now`. It replaces the one of the same service and
// responder, or else the one of the same responder; beyond the bound per device the one seen
// longest ago goes. A new device in a full table takes the place of the unpaired device seen
// longest ago; when there is none, an unpaired newcomer is not kept. Returns whether it was kept.
bool discovered_found(DiscoveredTable& table, DiscoveredDevice d, std::chrono::steady_clock::time_point now,
                      const std::function<bool(const std::string& id)>& paired);

// A withdrawn announcement: only that one goes; the device goes with its last one. Returns
// whether anything changed.
bool discovered_lost(DiscoveredTable& table, const std::string& id, const std::string& service);

// Drops every announcement last seen `kDiscoveredTtl` or more before `now` (one stamped later
// than `now` stays). Returns whether anything changed.
bool discovered_expire(DiscoveredTable& table, std::chrono::steady_clock::time_point now);

}  // namespace cv::engine
