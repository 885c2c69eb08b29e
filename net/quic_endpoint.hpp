#pragma once
// The endpoint's core on the net thread: its socket, its connections by connection ID, and
// the queue of finished handshakes waiting for accept(). The connections are in
// quic_connection.hpp, their streams in quic_stream.hpp.
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/refusal_burst.hpp"
#include "net/socket.hpp"
#include "net/stream_backend.hpp"
#include "net/transport.hpp"

namespace cv::net::detail {

class QuicConn;

std::expected<std::shared_ptr<FallbackSocket>, NetError> bind_socket(const asio::ip::udp::endpoint& local);

// The datagrams under an endpoint: its UDP socket, or in tests a link in memory. Used on the
// net thread only.
class DatagramPort {
public:
  virtual ~DatagramPort() = default;
  virtual SendOutcome try_send(const Transmit& t) = 0;
  // As FallbackSocket::try_recv_batch.
  virtual std::size_t try_recv_batch(std::span<std::uint8_t> buf, std::size_t slot_size, std::span<RecvMeta> metas) = 0;
  // A batch shorter than this (and than was asked for) means none was left waiting.
  virtual std::size_t receive_batch() const { return SIZE_MAX; }
  // `h` runs once datagrams may be waiting; never once the port is closed.
  virtual void wait_readable(std::function<void()> h) = 0;
  // `h` runs once a send may succeed again, or the port was closed.
  virtual void wait_writable(std::function<void()> h) = 0;
  virtual void close() = 0;
};
std::shared_ptr<DatagramPort> socket_port(std::shared_ptr<FallbackSocket> socket);

// A connection ID as a map key, kept inline: looked up for every received packet.
struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> b{};
  std::uint8_t len = 0;
  CidKey() = default;
  CidKey(const std::uint8_t* data, std::size_t n) : len(static_cast<std::uint8_t>(std::min<std::size_t>(n, b.size()))) {
    std::copy_n(data, len, b.begin());
  }
  bool operator==(const CidKey& o) const { return len == o.len && std::equal(b.begin(), b.begin() + len, o.b.begin()); }
};
struct CidKeyHash {
  std::size_t operator()(const CidKey& k) const noexcept {
    // The IDs are random (ours) or chosen by the peer; FNV-1a over the bytes spreads both.
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < k.len; ++i) h = (h ^ k.b[i]) * 1099511628211ull;
    return static_cast<std::size_t>(h ^ k.len);
  }
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
  static constexpr int kRebindAttempts = 5;

  EndpointCore(std::shared_ptr<DatagramPort> port, asio::ip::udp::endpoint local, std::optional<ServerConfig> server,
               EndpointLimits limits);
  ~EndpointCore();

  // All of these run on the net thread.
  void start();
  void accept(OpPtr<std::optional<ConnPtr>> op);
  // The connection it started, if any: give it to abandon() when the caller stops waiting.
  std::weak_ptr<QuicConn> connect(asio::ip::udp::endpoint remote, ClientConfig cfg, std::string sni,
                                  OpPtr<std::expected<ConnPtr, NetError>> op);
  static void abandon(const std::weak_ptr<QuicConn>& conn);
  void close_all(std::uint64_t code, std::string reason);
  void handle_dropped();
  void rebind(OpPtr<std::expected<void, NetError>> op);
  void set_silenced(bool s) { silenced_ = s; }
  asio::ip::udp::endpoint local() const { return local_; }
  // Connections in any state, handshakes included (for tests).
  std::size_t connection_count() const;
  // What the connections keep per stream, summed over them (for tests): these must follow the
  // streams in use, never the streams a connection has had.
  struct StreamTables {
    std::size_t streams = 0;         // streams known to the connection, either direction
    std::size_t send_queue = 0;      // entries of the queue of streams with data to send
    std::size_t unaccepted = 0;      // incoming streams not yet taken by the application
    std::size_t window_waiters = 0;  // writers waiting for acknowledgements
    std::size_t waiting_ops = 0;     // pending open and accept operations
    std::uint64_t uni_streams_allowed = 0;  // unidirectional streams the peer has allowed us so far
  };
  StreamTables stream_tables() const;

  // Used by the connections.
  void register_cid(const CidKey& key, const std::shared_ptr<void>& conn);
  void unregister_cid(const CidKey& key);
  void conn_ready(const std::shared_ptr<void>& conn);
  void conn_finished(const std::shared_ptr<void>& conn);
  void mark_dirty(const std::shared_ptr<void>& conn);
  bool send(const std::uint8_t* data, std::size_t len, std::size_t seg, std::uint8_t ecn, const ngtcp2_path& path,
            const std::shared_ptr<void>& conn);

  // Keys the stateless-reset tokens of this endpoint's connection IDs.
  const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }

  // Test hook: runs on the net thread when rebinding has closed the old socket, before the new
  // one is bound (a test takes the address there to keep it busy).
  std::function<void()> after_rebind_close_for_test;

private:
  void arm_read();
  void on_readable();
  void flush_dirty();
  struct Route;
  struct NewInitial;
  // `later` (when given) takes an Initial that would start a connection, to be handled after
  // the rest of the receive.
  void handle_datagram(std::span<const std::uint8_t> data, const ngtcp2_path& path, const ngtcp2_pkt_info& pi,
                       ngtcp2_tstamp ts, Route& route, std::vector<NewInitial>* later);
  // Whether an Initial that would start a connection may, and the original connection ID a
  // valid Retry token carries. Answers the others itself (Retry, refusal), keeping no state.
  bool admit(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, ngtcp2_tstamp ts, std::optional<ngtcp2_cid>& odcid);
  void send_stateless(const std::uint8_t* data, std::size_t len, const ngtcp2_path& path);
  void refuse(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, std::uint64_t code, std::string_view reason);
  // The unproved connection whose place a newcomer from `newcomer` takes (EndpointLimits::max_unproved),
  // or none; `waiting_only`: one still in its handshake or waiting for accept().
  std::shared_ptr<QuicConn> place_to_take(const asio::ip::address& newcomer, bool waiting_only) const;
  // The oldest connection without a guess of those a newcomer from `newcomer` may take while
  // `own_address` (that address holds its share), `handshake_only` (handshakes are the limit) or
  // `waiting_only` (the accept backlog is): see EndpointLimits::max_connections_per_source.
  std::shared_ptr<QuicConn> oldest_without_guess(const asio::ip::address& newcomer, bool own_address, bool handshake_only,
                                                 bool waiting_only) const;
  // The limits a refused newcomer met, each counted; see note_refusal.
  enum RefusalCause : std::uint8_t {
    kAddressHandshakes, kAddressConnections, kHandshakes, kBacklog, kUnprovedPlaces, kIncomingPlaces, kRefusalCauses
  };
  struct Refusal {
    std::array<bool, kRefusalCauses> met{};
    std::array<std::size_t, kRefusalCauses> held{};  // what was taken of each limit met
    asio::ip::address source;
  };
  // Counts a refusal for lack of a place by the limits it met. Warns at the first of a burst, a
  // minute into one that goes on, and as it ends, each time with every cause met since the last
  // warning and its count.
  void note_refusal(const Refusal& r);
  void warn_refusals(std::string_view what, std::uint64_t refused);
  void watch_burst_end();
  void maybe_shut_down();
  void rebind_attempt(OpPtr<std::expected<void, NetError>> op, int attempt);

  std::array<std::uint8_t, 32> reset_secret_{};
  std::array<std::uint8_t, 32> token_secret_{};  // keys the Retry tokens of this endpoint
  std::shared_ptr<DatagramPort> port_;
  asio::ip::udp::endpoint local_;
  std::optional<ServerConfig> server_;
  EndpointLimits limits_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  // One slot per datagram of a batch receive, each as large as a receive-offload datagram.
  static constexpr std::size_t kReceiveSlot = 65536;
  std::unique_ptr<std::uint8_t[]> rxbuf_;
  std::vector<NewInitial> newcomers_;
  std::uint64_t admitted_ = 0;  // incoming connections started so far
  RefusalBurst refusals_;
  // Refusals by cause since the last warning, the held count when each cause was last met, and
  // the address that last met each per-address limit.
  std::array<std::uint64_t, kRefusalCauses> refused_by_cause_{};
  std::array<std::size_t, kRefusalCauses> held_at_refusal_{};
  std::array<asio::ip::address, 2> refused_source_{};
  std::unique_ptr<asio::steady_timer> burst_timer_;
  bool closed_ = false;
  bool silenced_ = false;
  bool handle_dropped_ = false;
  bool rebinding_ = false;
  std::unique_ptr<asio::steady_timer> retry_timer_;
};

}  // namespace cv::net::detail
