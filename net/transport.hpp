#pragma once
// The QUIC endpoint (ngtcp2 + GnuTLS, TLS 1.3 only) and its configurations. Certificates are
// never checked against an authority: every certificate is accepted during the handshake and
// the caller pins the peer by the SHA-256 of its certificate DER (`peer_fingerprint`).
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.hpp"
#include "net/error.hpp"
#include "net/fingerprint.hpp"
#include "net/identity.hpp"

namespace cv::net {

inline constexpr std::string_view kAlpnSession = "corvane/1";
inline constexpr std::string_view kAlpnPairing = "corvane-pair/1";
inline constexpr std::string_view kServerName = "corvane";

// What a connection grants a peer that has not yet proved who it is: the one bidirectional
// stream a pairing exchange (or a session's first frames) needs, windows of a few KiB, no
// unidirectional stream, and no datagram kept. A stream beyond these, or data past a window, ends
// the connection at once; nothing else is buffered for it. Connection::trust() gives the full
// settings once the peer's certificate is pinned.
struct ProvingLimits {
  std::uint64_t receive_window = 8u << 10;         // the whole connection
  std::uint64_t stream_receive_window = 8u << 10;  // each stream the peer opens
  std::uint64_t max_bidi_streams = 1;
};

// QUIC transport settings used by both sides. Defaults are the product's values; tests shrink
// the timers and limits to reach the interesting states quickly.
struct TransportSettings {
  std::chrono::milliseconds idle_timeout{4000};
  std::chrono::milliseconds keep_alive{500};  // zero disables keep-alive packets
  std::uint64_t max_bidi_streams = 16;        // concurrent streams the peer may open
  std::uint64_t max_uni_streams = 256;
  std::uint64_t stream_receive_window = 32ull << 20;
  std::uint64_t receive_window = 64ull << 20;
  std::uint64_t send_window = 64ull << 20;    // unacknowledged stream data per connection
  std::size_t datagram_receive_buffer = 4u << 20;
  std::size_t datagram_send_buffer = 4u << 20;
  // When set, a connection holds its peer to these until trusted; else it grants the settings
  // above from the start (for connections whose peer nothing has to prove).
  std::optional<ProvingLimits> until_trusted;
};

struct TlsConfig;  // GnuTLS credentials, priorities and ALPN list

struct ClientConfig {
  std::shared_ptr<const TlsConfig> tls;
  TransportSettings transport;
};
struct ServerConfig {
  std::shared_ptr<const TlsConfig> tls;
  TransportSettings transport;
};

// The one ALPN entry of a client configuration, and the two of the server's, in order.
const std::vector<std::string>& tls_alpn_list(const TlsConfig& tls);

std::expected<ClientConfig, NetError> client_crypto_config(const Identity& identity, std::string_view alpn);
std::expected<ServerConfig, NetError> server_crypto_config(const Identity& identity);

namespace detail {
class EndpointCore;
}

// Limits that keep a flood of handshakes from growing memory without bound, and strangers from
// holding the places a real peer needs. An Initial beyond them is refused at once with a
// CONNECTION_CLOSE ("connection refused"), before any state is kept for it.
//
// Incoming connections come in two classes: those whose peer has not proved who it is (every
// handshake, every pairing connection, a session until its certificate is pinned and the
// connection trusted) and the trusted ones. The connections this endpoint dials are a class of
// their own. Strangers can only ever fill the first, so they never keep out a pinned session nor
// our own dials.
struct EndpointLimits {
  std::size_t max_handshaking = 64;  // server connections still in their handshake
  // Incoming connections of both classes, in any state (handshakes, established, still closing).
  std::size_t max_connections = 256;
  // Incoming connections not trusted, in any state until they have finished closing. When these
  // are taken, a newcomer that proved its address takes the place of one that has not yet shown
  // that it takes part (no pairing guess arrived; a handshake only while it has not got past its
  // first flight): the oldest of the source address that holds the most of these places, if that
  // address holds at least two more than the newcomer's does. A real client, alone at its address,
  // so always finds a place, while strangers spread over many addresses settle at an even share
  // rather than pushing each other out for ever; an address's last places are never taken by
  // one that holds as many. (An attacker with more addresses than there are places can still
  // take them all; each costs it a real address on the LAN.) Held to ProvingLimits, as the
  // agent's connections are, each holds about 220 KB when its stranger pushes all it may (its
  // QUIC and TLS state, 8 KiB of stream data, a pairing frame of up to 64 KiB being read):
  // some 42 MB for all strangers together.
  std::size_t max_unproved = 192;
  // Connections this endpoint dials, in any state.
  std::size_t max_outgoing = 64;
  // Finished handshakes not yet taken by accept(), counted together with those still in their
  // handshake: a handshake is started only while both fit, so one that finishes always has its
  // place and is never turned away from inside the QUIC library.
  std::size_t accept_backlog = 64;
  // With this many handshakes under way, a client must first prove its address with a Retry
  // token: a flood from forged addresses then holds no place at all. So must a client that finds
  // every place for unproved connections taken: only one that proved its address takes another's.
  std::size_t retry_threshold = 16;
  // Handshakes under way from one IP address.
  std::size_t max_handshaking_per_source = 8;
  // Server connections from one IP address in any state: handshakes, established ones and those
  // still closing. One host on the LAN then holds at most this share of max_connections, however
  // fast it opens connections that live until a deadline, and cannot keep the real partner out. A
  // partner needs one session and a pairing connection or two, a few more while an old session
  // is still closing; the rest is room for tests running several clients at one address. Several
  // devices can share one address (a guest network, a VPN concentrator, this machine): while it
  // holds its share, a newcomer from it that proved its address takes the place of its oldest
  // connection that has not shown it takes part (as for max_unproved), so that a stranger among
  // them cannot keep the others out; one is refused only when each of the share has.
  std::size_t max_connections_per_source = 16;
  // A handshake not done by then gives its place back (well before the idle timeout).
  std::chrono::milliseconds handshake_timeout{2000};
};

class Endpoint {
public:
  Endpoint() = default;
  // Binds a UDP socket at `local` and starts accepting with `server` (absent: a client-only endpoint).
  static std::expected<Endpoint, NetError> bind(const asio::ip::udp::endpoint& local, std::optional<ServerConfig> server,
                                                EndpointLimits limits = {});
  ~Endpoint();
  Endpoint(Endpoint&&) noexcept = default;
  Endpoint& operator=(Endpoint&&) noexcept = default;
  Endpoint(const Endpoint&) = default;
  Endpoint& operator=(const Endpoint&) = default;

  explicit operator bool() const { return core_ != nullptr; }

  std::expected<asio::ip::udp::endpoint, NetError> local_address() const;
  // The next incoming connection whose handshake has completed; nothing once the endpoint is closed.
  asio::awaitable<std::optional<Connection>> accept();
  // Dials `remote`; a refused start is NetError::Connect, a failed handshake NetError::Connection.
  asio::awaitable<std::expected<Connection, NetError>> connect(const asio::ip::udp::endpoint& remote,
                                                               const ClientConfig& config,
                                                               std::string_view server_name = kServerName);
  // Closes every connection with `code` and `reason` and stops accepting.
  void close(std::uint64_t code, std::string_view reason);
  // Closes the UDP socket and binds a new one at the same address, retrying once a second for a
  // few seconds while the address is still busy; the connections carry on over the new socket.
  asio::awaitable<std::expected<void, NetError>> rebind();

  // Test hook: while set, every received datagram is dropped and nothing is sent, as if the
  // machine had gone away.
  void set_silenced(bool silenced);

  std::shared_ptr<detail::EndpointCore> core() const { return core_; }

private:
  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<void> owner_;  // the last copy going away shuts the endpoint down
};

// What an incoming connection is for, decided by its negotiated ALPN.
enum class IncomingKind { Session, Pairing };
inline constexpr std::uint64_t kCloseUnsupportedAlpn = 1062;
// "corvane/1" is a session, "corvane-pair/1" a pairing; any other protocol, or none, is closed
// with code 1062 and reason "unsupported alpn" and reported as NetError::Protocol "unsupported ALPN",
// so a foreign peer never reaches session or pairing code.
std::expected<IncomingKind, NetError> route_incoming(const Connection& conn);

// The application protocol negotiated on `conn`; absent when the handshake carried none.
std::optional<std::vector<std::uint8_t>> connection_alpn(const Connection& conn);
// SHA-256 of the first certificate the peer presented.
std::expected<Fingerprint, NetError> peer_fingerprint(const Connection& conn);

}  // namespace cv::net
