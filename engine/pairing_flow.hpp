#pragma once
// Pairing inside the engine: the code-showing side on an incoming pairing connection, the
// code-entering side dialling the device that shows the code, and the engine's handling of
// their one outcome each (the Paired event): the partner stored in place of any other, the
// code window closed, the UI told, the new partner dialled.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "engine/dial.hpp"
#include "engine/engine.hpp"
#include "net/connection.hpp"
#include "net/identity.hpp"
#include "net/pairing_exchange.hpp"

namespace cv::engine {

inline constexpr std::string_view kPairingTarget = "corvane_core::engine::pairing";
// Raised when a new partner is held in memory only.
inline constexpr std::string_view kWarningPeersSave = "peers_save";
inline constexpr std::string_view kNoAddress = "Adresse nicht auflösbar";
// Why a running session with the former partner ends when another device is paired.
inline constexpr std::string_view kReasonNewPartner = "paired with another device";

// Resolves one "host:port" text to its addresses; empty when it does not resolve.
using HostResolver = std::function<asio::awaitable<std::vector<asio::ip::udp::endpoint>>(std::string)>;

// The dial of the code-showing device: attempt i starts i x `stagger` after the first, and
// each has `connect_limit` for its handshake.
struct PairingDialTimes {
  std::chrono::milliseconds stagger{250};
  std::chrono::milliseconds connect_limit{5000};
};

// Where the code-entering side looks for the device that shows the code, as pair_with found it.
struct PairingTarget {
  std::vector<asio::ip::udp::endpoint> addresses;
  std::vector<std::string> hosts;  // "host:port"
};

// "192.0.2.1:47820", "[2001:db8::1]:47820".
std::string endpoint_text(const asio::ip::udp::endpoint& ep);

struct PairingFlowB {
  PairingTarget target;
  std::string device_name;
  std::string code;  // six ASCII digits
  EventSender events;
  std::shared_ptr<EndpointPort> endpoint;
  std::shared_ptr<const net::Identity> identity;
  PairingDialTimes times;
  HostResolver resolve = resolve_host_port;
  // The local subnets the candidates are ranked against.
  std::function<std::vector<std::pair<asio::ip::address_v4, std::uint8_t>>()> local_subnets;
};
// The code-entering side from the dial to its Paired event.
asio::awaitable<void> pairing_flow_b(PairingFlowB flow);

// The code-showing side's limits on its partners; tests shorten them.
extern net::PairingLimitsA pairing_limits_a;

// The code-showing side on an accepted pairing connection: refused with 1027 "not pairing"
// while no code is shown, else run against the shown window.
void pairing_incoming(Engine& e, net::Connection conn);

// Starts the code-entering side as a task of its own.
void start_pairing_flow_b(Engine& e, PairingTarget target, std::string code);

// The outcome of either side.
void on_paired(Engine& e, ev::Paired&& paired);

// Chains the pairing requests, the Paired handling and the incoming pairing hook.
void install_pairing(EngineHooks& hooks);

}  // namespace cv::engine
