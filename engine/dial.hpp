#pragma once
// Dialling the partner: when to dial, which addresses in which order, parallel attempts with
// certificate pinning, and the reconnect back-off.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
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

// How many places are dialled at once, and how much of that one announcing host may take.
inline constexpr std::size_t kMaxDialsInFlight = 16;
inline constexpr std::size_t kMaxDialsPerResponder = 2;
// Places kept with what their dialling showed, in all and per announcing host.
inline constexpr std::size_t kMaxDialTargets = 64;
inline constexpr std::size_t kMaxTargetsPerResponder = 8;
inline constexpr std::size_t kMaxFailedKept = 256;
// Announced addresses taken from one announcement.
inline constexpr std::size_t kMaxAddressesPerAnnouncement = 8;
// A partner on the LAN answers within milliseconds: an attempt that has gone this long without
// an answer gives its place to a place not tried yet when every place is taken.
inline constexpr auto kPreemptAfter = std::chrono::seconds(2);
// An announced place that failed is not dialled again for this long, doubling to the bound.
inline constexpr auto kAnnouncedHold = std::chrono::seconds(15);
inline constexpr auto kAnnouncedHoldMax = std::chrono::seconds(120);
// A host that announces its own address again, this long after a failed attempt there, is
// dialled again at once: a partner restarted where it was.
inline constexpr auto kRearmAfter = std::chrono::seconds(2);
// Attempts started toward announced places: so many a second, so many at once. Each sends a
// few Initial datagrams of about 1.2 KB (and, to an address where no host is, its three ARP
// requests), so this bounds what forged places draw from this machine; the user's places and
// where a session last ran are not counted.
inline constexpr double kAnnouncedStartsPerSecond = 4;
inline constexpr double kAnnouncedStartBurst = 8;

// A place to dial with where it came from: an announcement (by the host at `responder`), or
// the user's manual hosts and the address where a pinned session last came up.
struct DialSource {
  DialCandidate where;
  asio::ip::address responder;
  bool announced = false;
  // Announced by the host at that very address, which has named it for a while
  // (DiscoveredDevice::confirmed).
  bool confirmed = false;
  bool operator==(const DialSource&) const = default;
};

// Every place the partner may be reached at now, in the order of build_candidates.
std::vector<DialSource> dial_sources(const Engine& e, const PeerInfo& partner, const Subnets& local_subnets);

// Whether an announced address may be dialled: never this machine (loopback, its own
// addresses), nowhere (0.0.0.0, ::) and no group (multicast, broadcast).
bool dialable_announced(const asio::ip::address& a, const Subnets& local_subnets);

// One place and what dialling it has shown.
struct DialTarget {
  DialSource source;
  bool in_flight = false;
  bool preempted = false;
  int failures = 0;
  std::uint64_t order = 0;  // when it was first heard: later ones higher
  std::optional<SteadyTime> confirmed_at;  // when its own host first confirmed it
  SteadyTime started{}, ended{}, retry_at{};
  std::shared_ptr<asio::cancellation_signal> stop;
};
struct DialGroup;
struct DialBook {
  std::string partner_id;
  std::vector<DialTarget> targets;
  std::shared_ptr<DialGroup> group;  // the running dial, if any
  std::uint64_t heard = 0;           // places taken so far
  // Announced places that failed, kept beyond their place in `targets` until they may be
  // dialled again, so that naming one anew does not make it new (at most kMaxFailedKept).
  struct Failed {
    int failures = 0;
    SteadyTime retry_at{};
  };
  std::map<asio::ip::udp::endpoint, Failed> failed;
  // Attempts toward announced places that may start now (refilled at kAnnouncedStartsPerSecond).
  double starts = kAnnouncedStartBurst;
  SteadyTime starts_at{};
};
DialBook& dial_book(Engine& e);

// An announcement of the paired partner: its places are dialled as soon as there is room,
// also while a dial runs.
void offer_announced(Engine& e, const DiscoveredDevice& d);

// The delay to use now; the next one grows by 1.7 up to the bound.
Duration next_backoff(Backoff& b);

// One attempt on one candidate: every address of it in turn, each within 5 s, pinned to the
// partner's stored fingerprint.
asio::awaitable<std::expected<ConnectedPeer, net::NetError>> connect_peer(std::shared_ptr<EndpointPort> endpoint,
                                                                          PeerInfo partner, DialCandidate candidate);

// The dial step of the tick (while no session runs): starts a dial of every place that is due,
// or adds the due places to the dial that runs. A dial ends in exactly one SessionUp or
// ConnectFailed.
void dial_step(Engine& e);

// Where the running dial stands: none runs, it has not reached the partner yet, or one of its
// places reached it and the Hello exchange runs.
enum class DialProgress : std::uint8_t { None, Reaching, Handshaking };
DialProgress dial_progress(const Engine& e);
// Gives up the running dial while it has not reached the partner: its attempts stop, a
// connection that comes up late is dropped, nothing counts as a failure of its places, and it
// posts no ConnectFailed. A dial in its handshake goes on.
void abandon_dial(Engine& e);

// Compares two device ids as 128-bit big-endian numbers.
std::strong_ordering compare_device_ids(std::string_view a, std::string_view b);

}  // namespace cv::engine
