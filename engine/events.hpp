#pragma once
// Everything that reaches the engine reaches it as one EngineEvent on one channel; the engine
// loop is the channel's only receiver. The list holds what the engine core handles itself;
// a feature's own events travel as ev::Feature and are handed to the features.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "base/channel.hpp"
#include "corvane/v1/control.pb.h"
#include "corvane/v1/input.pb.h"
#include "engine/api/feature.hpp"
#include "platform/power.hpp"
#include "ui/request.hpp"

namespace cv::engine {

struct Engine;
class SessionLink;
struct IncomingConnection;

// One announcement of a device found by mDNS, as the engine keeps it, with the time it was
// last seen.
struct DiscoveredDevice {
  std::string id;
  std::string name;
  std::string version;
  std::uint32_t proto = 0;
  std::vector<asio::ip::address> addresses;
  std::uint16_t port = 0;
  bool public_network = false;
  bool vpn_route = false;
  std::string vpn_name;
  std::string service;            // the announcement: its service name and responder
  asio::ip::address responder{};  // the host that sent it
  // The responder names its own address and has done so again a second or more later: it has
  // been there a while, as a place made up for one datagram has not.
  bool confirmed = false;
  std::chrono::steady_clock::time_point seen{};  // set when the engine stores it
  // Heard while a pinned session with this device ran, from elsewhere than where that session
  // runs: after the session it is a place to dial, but none of its facts is shown.
  bool in_session = false;
};

// A withdrawn announcement of a device id (36-character text).
struct DiscoveredGone {
  std::string id;
  std::string service;
};

namespace ev {

struct Ui {
  ui::UiRequest request;
  OneShot<UiReply>::Sender reply;
};
struct Discovered { // an announcement of a device, or its withdrawal
  std::variant<DiscoveredDevice, DiscoveredGone> what;
};
struct Incoming { // a session or a pairing connection, as the accept path matched it
  std::shared_ptr<IncomingConnection> connection;
};
struct SessionUp {
  std::shared_ptr<SessionLink> session;
};
struct ConnectFailed {
  std::string error;
  std::string device_id;
};
struct SessionClosed {
  std::string reason;
  std::uint64_t session_id = 0;
};
struct Control {
  corvane::v1::Control msg;
  std::uint64_t session_id = 0;
};
// A message of the partner's input stream, for the feature that takes it.
struct PeerInput {
  std::uint64_t session_id = 0;
  corvane::v1::InputEvent input;
};
// An event of a feature's own, handed to the features in turn.
struct Feature {
  std::shared_ptr<FeatureEvent> event;
};
struct Power {
  platform::PowerEvent event = platform::PowerEvent::NetworkChanged;
};
struct ScreensChanged {};
struct PairedPartner {
  std::string name;
  std::string device_id;
  std::array<std::uint8_t, 32> fingerprint{};
};
struct Paired {
  bool ok = false;
  std::string message;
  std::optional<PairedPartner> partner;
  std::optional<asio::ip::udp::endpoint> address;
  // The code-showing side stores the partner before it lets the other side finish; its event
  // says so, with the write error when peers.toml could not be written.
  bool stored = false;
  std::optional<std::string> save_error;
  // The code-showing side's wrong code that started a lockout of the code: its seconds.
  std::optional<std::uint64_t> locked_for;
};
struct Warning {
  std::string code;
  std::string message;
};
struct NetworkCategory { // Public network names, or none when the query failed
  std::optional<std::vector<std::string>> public_networks;
  std::uint64_t guard = 0;  // the check generation it was started under
};
struct RouteVpn {
  std::string peer;
  std::string interface;
  asio::ip::address_v4 ip;
  bool operator==(const RouteVpn&) const = default;
};
struct RouteStatus {
  std::optional<RouteVpn> finding;
  std::uint64_t guard = 0;
};
struct Tick {};
struct Shutdown {};

// The engine's own completion of work it moved to the blocking pool and that has no kind of its
// own (a process query, a probe): `apply` runs on the engine loop, but only while `guard` is
// still the generation of that job's slot; a late result of a superseded job is dropped.
struct JobDone {
  std::uint64_t guard = 0;
  std::function<void(Engine&)> apply;
};

}  // namespace ev

using EngineEvent = std::variant<ev::Ui, ev::Discovered, ev::Incoming, ev::SessionUp, ev::ConnectFailed,
                                 ev::SessionClosed, ev::Control, ev::PeerInput, ev::Feature, ev::Power,
                                 ev::ScreensChanged, ev::Paired, ev::Warning, ev::NetworkCategory, ev::RouteStatus,
                                 ev::Tick, ev::Shutdown, ev::JobDone>;

// The event's name as logs print it ("Ui", "Tick", ...).
std::string_view event_kind_name(const EngineEvent& event);

using EventChannel = UnboundedMpsc<EngineEvent>;
using EventSender = EventChannel::Sender;
using EventReceiver = EventChannel::Receiver;

}  // namespace cv::engine
