#pragma once
// The devices found on the LAN, as the engine keeps them. Anyone on the LAN can announce any
// device id, so per id each announcement (its service, from its responder) is a candidate of its
// own; the table is bounded, and a paired device is never pushed out for an unpaired one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "engine/events.hpp"

namespace cv::engine {

inline constexpr std::size_t kMaxDiscoveredDevices = 64;
inline constexpr std::size_t kMaxAnnouncementsPerDevice = 8;
// What one host announces is bounded as a whole: the devices it names, by any service.
inline constexpr std::size_t kMaxDevicesPerResponder = 8;
// A device heard this often has shown it is more than a name sent once; ids heard once give way
// to it.
inline constexpr std::uint32_t kSettledAfter = 2;
// A device not heard of again for this long is gone, whatever life its records claimed.
inline constexpr auto kDiscoveredTtl = std::chrono::seconds(120);

struct DiscoveredEntry {
  DiscoveredEntry() = default;
  // An entry of one announcement.
  DiscoveredEntry(DiscoveredDevice one) { sources.push_back(std::move(one)); }  // NOLINT(google-explicit-constructor)

  std::vector<DiscoveredDevice> sources;  // newest first; never empty while in the table
  std::uint32_t heard = 1;                // announcements taken of this id

  // The newest announcement.
  const DiscoveredDevice& newest() const { return sources.front(); }
  // What the UI shows: the newest announcement not heard from another host while a session with
  // this device ran; none when there is no such one.
  const DiscoveredDevice* shown() const;
  // Every announced address with its announcement's port, newest announcement first.
  std::vector<asio::ip::udp::endpoint> socket_addrs() const;
  bool settled() const { return heard >= kSettledAfter; }
};

using DiscoveredTable = std::map<std::string, DiscoveredEntry>;

// Takes one announcement of a device, seen at `now`. It replaces the one of the same service and
// responder, or else the one of the same responder; beyond the bound per device the one seen
// longest ago goes, of those not confirmed (DiscoveredDevice::confirmed) while there are such. A host that already names kMaxDevicesPerResponder other devices gives up its
// announcement of the one of them heard least (then seen longest ago). A new device in a full
// table takes the place of an unpaired one: of the host naming the most devices, heard once
// rather than settled, seen longest ago; settled devices and paired ones do not give way to an
// id heard once. Returns whether it was kept.
bool discovered_found(DiscoveredTable& table, DiscoveredDevice d, std::chrono::steady_clock::time_point now,
                      const std::function<bool(const std::string& id)>& paired);

// A withdrawn announcement: only that one goes; the device goes with its last one. Returns
// whether anything changed.
bool discovered_lost(DiscoveredTable& table, const std::string& id, const std::string& service);

// Drops every announcement last seen `kDiscoveredTtl` or more before `now` (one stamped later
// than `now` stays). Returns whether anything changed.
bool discovered_expire(DiscoveredTable& table, std::chrono::steady_clock::time_point now);

}  // namespace cv::engine
