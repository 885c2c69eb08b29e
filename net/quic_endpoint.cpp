// The QUIC endpoint on ngtcp2. Everything here runs on the cv-net thread.
#include <asio/ip/v6_only.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "net/log.hpp"
#include "net/quic_endpoint.hpp"
#include "net/socket.hpp"
#include "net/tls.hpp"

namespace cv::net::detail {

namespace {

constexpr std::size_t kScidLen = 16;
constexpr std::size_t kMaxPacket = 1500;
constexpr std::size_t kChunkCapacity = 64 * 1024;
constexpr std::size_t kPacketsPerWrite = 512;
constexpr std::size_t kSpareChunks = 32;
// A writer may run this far ahead of what was handed to ngtcp2. The send window bounds the data in
// flight; queueing the whole window unsent would only let it go cold in memory before it is sent.
// A waiting writer is given room once less than half of this is left unsent, so the other half
// keeps the packets going while its thread wakes up and comes back with more.
constexpr std::uint64_t kUnsentAhead = 2u << 20;
// The smallest QUIC packet carries a 1-RTT header (up to 1+20+4 bytes), the AEAD tag (16) and
// the DATAGRAM frame header (3): what is left of 1200 bytes always fits on any path.
constexpr std::size_t kDatagramPayloadLimit = 1200 - 44;
// One segmented send carries at most a 64 KiB UDP datagram (less the headers).
constexpr std::size_t kMaxBatchBytes = 65000;
// After a receive that only handed data to a waiting reader, the acknowledgement waits this long
// (well inside the advertised maximum ACK delay) for the application's answer to ride on.
constexpr ngtcp2_duration kAnswerWait = 2 * NGTCP2_MILLISECONDS;
// A Retry token is good for this long: the client sends it back within one round trip.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

CidKey cid_key(const std::uint8_t* data, std::size_t len) { return CidKey(data, len); }
CidKey cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    // The generator failing is not recoverable; make the failure loud rather than predictable.
    std::abort();
  }
}

std::string transport_code_text(std::uint64_t code) {
  if (code >= 0x100 && code <= 0x1ff) return fmt::format("the cryptographic handshake failed: error {}", code & 0xff);
  static constexpr const char* names[] = {"no error",
                                          "internal error",
                                          "connection refused",
                                          "flow control error",
                                          "stream limit error",
                                          "stream state error",
                                          "final size error",
                                          "frame encoding error",
                                          "transport parameter error",
                                          "connection id limit error",
                                          "protocol violation",
                                          "invalid token",
                                          "application error",
                                          "crypto buffer exceeded",
                                          "key update error",
                                          "aead limit reached",
                                          "no viable path"};
  if (code < std::size(names)) return names[code];
  return fmt::format("unknown error {:#x}", code);
}

StreamError lost(const std::optional<QuicConnectionError>& cause) {
  return StreamError{StreamError::Kind::ConnectionLost, 0, cause.value_or(QuicConnectionError{})};
}

class QuicConn;

// One stream, both directions. Buffers: sent data stays until acknowledged (ngtcp2 keeps
// pointers into it for retransmission); received data stays until the application reads it,
// and only then is flow-control credit returned to the peer.
class QuicStream final : public StreamBackend, public std::enable_shared_from_this<QuicStream> {
public:
  QuicStream(std::weak_ptr<QuicConn> conn, std::int64_t id, bool remote, bool has_send, bool has_recv)
      : conn_(std::move(conn)), id_(id), remote_(remote), has_send_(has_send), has_recv_(has_recv) {}

  std::uint64_t id() const override { return static_cast<std::uint64_t>(id_); }
  void write(std::span<const std::byte> data, OpPtr<IoResult> op) override;
  std::expected<void, StreamError> finish() override;
  std::expected<void, StreamError> reset(std::uint64_t code) override;
  void wait_stopped(OpPtr<std::expected<std::optional<std::uint64_t>, StreamError>> op) override;
  void release_send() override;
  void read(std::span<std::byte> buf, OpPtr<IoResult> op) override;
  std::expected<void, StreamError> stop(std::uint64_t code) override;
  void release_recv() override;

  // --- used by the connection ---
  std::weak_ptr<QuicConn> conn_;
  std::int64_t id_;
  bool remote_;
  bool has_send_, has_recv_;
  bool accepted = false;         // a remote stream handed to the application
  bool limit_extended = false;   // its slot in the peer's stream limit was given back
  bool closed_in_quic = false;   // ngtcp2 has closed the stream (both directions done)

  // send side
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t base = 0;   // stream offset of chunks.front()[0]
  std::size_t cursor = 0;        // chunks before this index were handed to ngtcp2 in full
  std::uint64_t cursor_pos = 0;  // stream offset of chunks[cursor][0]
  std::vector<std::vector<std::uint8_t>> spare;  // emptied chunks kept for reuse
  std::uint64_t acked = 0;  // everything below is acknowledged
  std::uint64_t sent = 0;   // everything below was handed to ngtcp2
  std::uint64_t end = 0;    // everything below was accepted from the application
  bool fin_requested = false, fin_sent = false, fin_acked = false;
  bool send_done = false;   // reset by us or stopped by the peer: no more writes
  std::optional<std::uint64_t> stopped_code;
  bool flow_blocked = false;
  bool queued = false;
  bool peer_stop_seen = false;
  OpPtr<IoResult> writer;
  std::span<const std::byte> write_data;
  std::vector<OpPtr<std::expected<std::optional<std::uint64_t>, StreamError>>> stop_waiters;

  // receive side
  std::deque<std::vector<std::uint8_t>> rx;
  std::vector<std::vector<std::uint8_t>> rx_spare;
  std::size_t rx_front = 0;
  std::uint64_t rx_buffered = 0;
  std::uint64_t rx_consumed = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  bool read_stopped = false;  // we sent STOP_SENDING (or the handle went away)
  OpPtr<IoResult> reader;
  std::span<std::byte> read_buf;
  std::size_t read_filled = 0;  // bytes already copied into read_buf, completed with the batch
  bool rx_ready = false;        // in the connection's list of streams to settle after a batch
  std::optional<StreamError> conn_lost_;

  bool has_unsent() const { return sent < end || (fin_requested && !fin_sent); }
  void deliver_read();
  // `accepted` (when given) takes the writer's completion instead of completing it at once.
  void try_write(std::optional<std::pair<OpPtr<IoResult>, std::size_t>>* accepted = nullptr);
  void fail_all(const StreamError& e);
  void settle_stop_waiters();
  void settle_remote_end();
};

class QuicConn final : public ConnBackend, public std::enable_shared_from_this<QuicConn> {
public:
  enum class State { Handshaking, Established, Closing, Draining, Closed };

  QuicConn(std::shared_ptr<EndpointCore> ep, bool server, TransportSettings ts)
      : ep_(std::move(ep)), server_(server), ts_(ts), timer_(net_context()) {}
  ~QuicConn() override { free_quic(); }

  // ConnBackend
  void open_bidi(OpPtr<std::expected<StreamPtr, NetError>> op) override { open(op, true); }
  void open_uni(OpPtr<std::expected<StreamPtr, NetError>> op) override { open(op, false); }
  void accept_bidi(OpPtr<std::expected<StreamPtr, NetError>> op) override { accept(op, true); }
  void accept_uni(OpPtr<std::expected<StreamPtr, NetError>> op) override { accept(op, false); }
  void send_datagram(std::vector<std::uint8_t> data) override;
  void read_datagram(OpPtr<std::expected<std::vector<std::uint8_t>, NetError>> op) override;
  void close(std::uint64_t code, std::string reason) override;
  void wait_closed(OpPtr<QuicConnectionError> op) override;
  void release() override;
  const ConnInfo& info() const override { return info_; }

  std::expected<void, NetError> init_client(const ClientConfig& cfg, std::string_view sni, const ngtcp2_path& path);
  std::expected<void, NetError> init_server(const ServerConfig& cfg, const ngtcp2_pkt_hd& hd, const ngtcp2_path& path,
                                            const std::optional<ngtcp2_cid>& odcid, ngtcp2_duration handshake_timeout);
  void on_packet(const ngtcp2_path& path, const ngtcp2_pkt_info& pi, std::span<const std::uint8_t> data, ngtcp2_tstamp ts);
  void write();
  void schedule_write();
  void resume_tx();
  void close_local_error(int liberr);
  void terminate(QuicConnectionError cause);  // drops all state at once (idle timeout, endpoint gone)

  State state() const { return state_; }
  bool in_handshake() const { return state_ == State::Handshaking; }
  const asio::ip::udp::endpoint& remote() const { return info_.remote; }

  std::shared_ptr<EndpointCore> ep_;
  bool server_;
  TransportSettings ts_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_path_storage ps_{};
  asio::steady_timer timer_;
  bool timer_pending_ = false;
  ngtcp2_tstamp timer_expiry_ = 0;
  std::uint64_t timer_gen_ = 0;
  State state_ = State::Handshaking;
  // Inside a call into ngtcp2 that runs our callbacks: what would call into it again (a close)
  // is posted to run after the call has returned.
  int in_library_ = 0;
  ConnInfo info_;
  std::vector<CidKey> cid_keys_;
  std::optional<QuicConnectionError> cause_;
  bool reset_received_ = false;
  bool released_ = false;
  bool write_scheduled_ = false;
  bool dirty_ = false;     // in the endpoint's list of connections to write after a receive batch
  bool in_write_ = false;  // inside write(): writers are given room, not another pass
  // Waiting for the application's answer to a receive (see answer_or_write); the next pass,
  // at the latest at answer_deadline_, sends the acknowledgement.
  bool awaiting_answer_ = false;
  ngtcp2_tstamp answer_deadline_ = 0;
  OpPtr<std::expected<ConnPtr, NetError>> connect_op_;

  std::map<std::int64_t, std::shared_ptr<QuicStream>> streams_;
  std::deque<std::int64_t> sendq_;
  std::deque<std::shared_ptr<QuicStream>> in_bidi_, in_uni_;
  std::deque<OpPtr<std::expected<StreamPtr, NetError>>> acc_bidi_, acc_uni_, open_bidi_, open_uni_;
  std::uint64_t unacked_ = 0;
  std::vector<std::weak_ptr<QuicStream>> window_waiters_;  // writers waiting for acknowledgements
  std::vector<std::shared_ptr<QuicStream>> rx_ready_;      // streams that received data in this batch

  std::deque<std::vector<std::uint8_t>> dg_in_, dg_out_;
  std::size_t dg_in_bytes_ = 0, dg_out_bytes_ = 0;
  std::deque<OpPtr<std::expected<std::vector<std::uint8_t>, NetError>>> dg_readers_;
  std::vector<OpPtr<QuicConnectionError>> close_waiters_;

  std::vector<std::uint8_t> close_pkt_;
  std::size_t close_resend_count_ = 0;
  // Packets of one pass; a batch the socket would not take yet stays here. Not zero-filled:
  // every byte sent is written first.
  std::unique_ptr<std::uint8_t[]> tx_;
  std::size_t tx_cap_ = 0;
  std::size_t tx_len_ = 0, tx_seg_ = 0;
  std::uint8_t tx_ecn_ = 0;

  void open(OpPtr<std::expected<StreamPtr, NetError>> op, bool bidi);
  void settle_reads();
  void wake_window_waiters();
  void accept(OpPtr<std::expected<StreamPtr, NetError>> op, bool bidi);
  void serve_openers();
  void serve_acceptors();
  void give_back_stream_slot(QuicStream& s);
  void handshake_done();
  void enter_closed_state(QuicConnectionError cause, State next);
  void fail_everything();
  void arm_timer();
  void answer_or_write(ngtcp2_tstamp ts);
  void update_pacing(ngtcp2_tstamp ts);
  void on_timer();
  void finish_close();
  void free_quic();
  bool send_batch(const std::uint8_t* data, std::size_t len, std::size_t seg, std::uint8_t ecn);
  void unregister_ids();
  NetError conn_error() const { return NetError::connection(cause_.value_or(QuicConnectionError{})); }
  QuicConnectionError peer_close_cause();

  // ngtcp2 callbacks
  static QuicConn* self(void* ud) { return static_cast<QuicConn*>(ud); }
  static int cb_handshake_completed(ngtcp2_conn*, void* ud);
  static int cb_handshake_confirmed(ngtcp2_conn*, void* ud);
  static int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                                 std::size_t len, void* ud, void*);
  static int cb_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud, void*);
  static int cb_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud);
  static int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud, void*);
  static int cb_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t final_size, std::uint64_t code, void* ud, void*);
  static int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*);
  static int cb_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* ud);
  static int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*);
  static int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud);
  static int cb_lost_datagram(ngtcp2_conn*, std::uint64_t, void* ud);
  static void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }
  static int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud);
  static int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    self(ud)->reset_received_ = true;
    return 0;
  }
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn_; }

  ngtcp2_callbacks callbacks() const;
  void fill_params(ngtcp2_transport_params& p) const;
  void fill_settings(ngtcp2_settings& s) const;
  std::expected<void, NetError> attach_tls(const TlsConfig& tls, std::string_view sni);
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Endpoint core
// ---------------------------------------------------------------------------------------------

struct EndpointCore::Impl {
  std::unordered_map<CidKey, std::weak_ptr<QuicConn>, CidKeyHash> by_cid;
  std::set<std::shared_ptr<QuicConn>> conns;
  std::deque<std::shared_ptr<QuicConn>> backlog;
  std::deque<OpPtr<std::optional<ConnPtr>>> acceptors;
  std::vector<std::weak_ptr<QuicConn>> want_write;
  std::vector<std::shared_ptr<QuicConn>> dirty;
  bool write_wait_armed = false;
};

EndpointCore::EndpointCore(std::shared_ptr<FallbackSocket> sock, asio::ip::udp::endpoint local, std::optional<ServerConfig> server,
                           EndpointLimits limits)
    : sock_(std::move(sock)), local_(local), server_(std::move(server)), limits_(limits), impl_(std::make_unique<Impl>()) {
  random_bytes(reset_secret_.data(), reset_secret_.size());
  random_bytes(token_secret_.data(), token_secret_.size());
  rxbuf_.resize(65536);
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::start() { arm_read(); }

std::size_t EndpointCore::connection_count() const { return impl_->conns.size(); }

EndpointCore::StreamTables EndpointCore::stream_tables() const {
  StreamTables t;
  for (auto& c : impl_->conns) {
    t.streams += c->streams_.size();
    t.send_queue += c->sendq_.size();
    t.unaccepted += c->in_bidi_.size() + c->in_uni_.size();
    t.window_waiters += c->window_waiters_.size();
    t.waiting_ops += c->acc_bidi_.size() + c->acc_uni_.size() + c->open_bidi_.size() + c->open_uni_.size();
    if (c->conn_) t.uni_streams_allowed += ngtcp2_conn_get_max_local_streams_uni(c->conn_);
  }
  return t;
}

void EndpointCore::arm_read() {
  if (!sock_) return;
  auto s = sock_;
  s->io().async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this(), s](const asio::error_code& ec) {
    if (ec || s != self->sock_) return;
    self->on_readable();
  });
}

void EndpointCore::on_readable() {
  // A bounded batch per pass, so that acknowledgements and our own data go out in between.
  for (std::size_t packets = 0; packets < 256 && sock_;) {
    auto m = sock_->try_recv(rxbuf_);
    if (!m) break;
    const ngtcp2_tstamp ts = now_ts();  // one reading for the datagrams of one receive
    if (silenced_ || m->len == 0) {
      ++packets;
      continue;
    }
    const std::size_t seg = m->segment_size ? m->segment_size : m->len;
    for (std::size_t off = 0; off < m->len && sock_; off += seg, ++packets) {
      handle_datagram(std::span<const std::uint8_t>(rxbuf_.data() + off, std::min(seg, m->len - off)), *m, ts);
    }
  }
  flush_dirty();
  arm_read();
}

void EndpointCore::mark_dirty(const std::shared_ptr<void>& conn) {
  impl_->dirty.push_back(std::static_pointer_cast<QuicConn>(conn));
}

void EndpointCore::flush_dirty() {
  auto dirty = std::move(impl_->dirty);
  impl_->dirty.clear();
  const ngtcp2_tstamp ts = now_ts();
  for (auto& c : dirty) {
    c->dirty_ = false;
    c->answer_or_write(ts);
  }
}

void EndpointCore::handle_datagram(std::span<const std::uint8_t> data, const RecvMeta& m, ngtcp2_tstamp ts) {
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLen);
  if (rv != 0) return;  // garbage, or a version we do not speak: dropped without an answer
  asio::ip::udp::endpoint local = local_;
  if (m.dst_ip && local_.address().is_unspecified()) local = asio::ip::udp::endpoint(*m.dst_ip, local_.port());
  asio::ip::udp::endpoint remote = m.source;
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  ngtcp2_pkt_info pi{};
  pi.ecn = m.ecn;

  auto it = impl_->by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != impl_->by_cid.end()) {
    if (auto c = it->second.lock()) {
      c->on_packet(path, pi, data, ts);
      return;
    }
    impl_->by_cid.erase(it);
  }
  if (!server_ || closed_) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL) return;  // 0-RTT is never accepted
  std::optional<ngtcp2_cid> odcid;
  if (!admit(hd, path, ts, odcid)) return;
  auto conn = std::make_shared<QuicConn>(shared_from_this(), true, server_->transport);
  const auto hs_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(limits_.handshake_timeout).count());
  if (auto r = conn->init_server(*server_, hd, path, odcid, hs_timeout > 0 ? hs_timeout : UINT64_MAX); !r) {
    quic_log()->debug("incoming connection not created: {}", r.error().display());
    return;
  }
  impl_->conns.insert(conn);
  CidKey first_dcid = cid_key(hd.dcid);
  impl_->by_cid[first_dcid] = conn;
  conn->cid_keys_.push_back(first_dcid);
  conn->on_packet(path, pi, data, ts);
  flush_dirty();
}

bool EndpointCore::admit(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, ngtcp2_tstamp ts, std::optional<ngtcp2_cid>& odcid) {
  asio::ip::udp::endpoint remote;
  std::memcpy(remote.data(), path.remote.addr, path.remote.addrlen);
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid original{};
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, token_secret_.data(), token_secret_.size(),
                                         hd.version, path.remote.addr, path.remote.addrlen, &hd.dcid, kRetryTokenLifetime,
                                         ts) != 0) {
      refuse(hd, path, NGTCP2_INVALID_TOKEN, "");
      return false;
    }
    odcid = original;
  }
  std::size_t handshaking = 0, from_source = 0;
  for (auto& c : impl_->conns) {
    if (!c->server_ || !c->in_handshake()) continue;
    ++handshaking;
    from_source += c->remote().address() == remote.address();
  }
  if (!odcid && handshaking >= limits_.retry_threshold) {
    // Past the threshold a client first proves that it receives at its address.
    ngtcp2_cid scid{};
    scid.datalen = kScidLen;
    random_bytes(scid.data, scid.datalen);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    auto tokenlen = ngtcp2_crypto_generate_retry_token(token.data(), token_secret_.data(), token_secret_.size(), hd.version,
                                                       path.remote.addr, path.remote.addrlen, &scid, &hd.dcid, ts);
    if (tokenlen < 0) return false;
    std::array<std::uint8_t, kMaxPacket> pkt{};
    auto n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                       static_cast<std::size_t>(tokenlen));
    if (n > 0) send_stateless(pkt.data(), static_cast<std::size_t>(n), path);
    return false;
  }
  if (handshaking >= limits_.max_handshaking || handshaking + impl_->backlog.size() >= limits_.accept_backlog ||
      impl_->conns.size() >= limits_.max_connections || from_source >= limits_.max_handshaking_per_source) {
    refuse(hd, path, NGTCP2_CONNECTION_REFUSED, "busy");
    return false;
  }
  return true;
}

void EndpointCore::refuse(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, std::uint64_t code, std::string_view reason) {
  std::array<std::uint8_t, kMaxPacket> pkt{};
  auto n = ngtcp2_crypto_write_connection_close(pkt.data(), pkt.size(), hd.version, &hd.scid, &hd.dcid, code,
                                                reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  if (n > 0) send_stateless(pkt.data(), static_cast<std::size_t>(n), path);
}

void EndpointCore::send_stateless(const std::uint8_t* data, std::size_t len, const ngtcp2_path& path) {
  // Smaller than the Initial it answers, so it amplifies nothing; lost when the socket is full.
  if (silenced_ || !sock_) return;
  Transmit t;
  std::memcpy(t.destination.data(), path.remote.addr, path.remote.addrlen);
  asio::ip::udp::endpoint local;
  std::memcpy(local.data(), path.local.addr, path.local.addrlen);
  if (!local.address().is_unspecified()) t.src_ip = local.address();
  t.contents = std::span<const std::uint8_t>(data, len);
  (void)sock_->try_send(t);
}

void EndpointCore::register_cid(const CidKey& key, const std::shared_ptr<void>& conn) {
  impl_->by_cid[key] = std::static_pointer_cast<QuicConn>(conn);
}
void EndpointCore::unregister_cid(const CidKey& key) { impl_->by_cid.erase(key); }

void EndpointCore::conn_finished(const std::shared_ptr<void>& conn) {
  auto c = std::static_pointer_cast<QuicConn>(conn);
  impl_->conns.erase(c);
  std::erase(impl_->dirty, c);
  std::erase_if(impl_->backlog, [&](auto& b) { return b == c; });
  maybe_shut_down();
}

void EndpointCore::conn_ready(const std::shared_ptr<void>& conn) {
  auto c = std::static_pointer_cast<QuicConn>(conn);
  while (!impl_->acceptors.empty()) {
    auto op = impl_->acceptors.front();
    impl_->acceptors.pop_front();
    if (!live(op)) continue;
    op->complete(std::optional<ConnPtr>(c));
    return;
  }
  if (closed_ || impl_->backlog.size() >= limits_.accept_backlog) {
    // Called from inside ngtcp2 (the handshake's completion): the close is written after it returns.
    asio::post(net_context(), [c] { c->close(NGTCP2_CONNECTION_REFUSED, "busy"); });
    return;
  }
  impl_->backlog.push_back(c);
}

void EndpointCore::accept(OpPtr<std::optional<ConnPtr>> op) {
  while (!impl_->backlog.empty()) {
    auto c = impl_->backlog.front();
    impl_->backlog.pop_front();
    if (c->state() != QuicConn::State::Established) continue;
    op->complete(std::optional<ConnPtr>(c));
    return;
  }
  if (closed_) {
    op->complete(std::nullopt);
    return;
  }
  impl_->acceptors.push_back(std::move(op));
}

void EndpointCore::connect(asio::ip::udp::endpoint remote, ClientConfig cfg, std::string sni,
                           OpPtr<std::expected<ConnPtr, NetError>> op) {
  using R = std::expected<ConnPtr, NetError>;
  if (closed_ || !sock_) {
    op->complete(R(std::unexpected(NetError::connect({"endpoint stopping"}))));
    return;
  }
  if (remote.address().is_v6() != local_.address().is_v6() || remote.port() == 0 || remote.address().is_unspecified()) {
    op->complete(R(std::unexpected(NetError::connect({"invalid remote address"}))));
    return;
  }
  if (impl_->conns.size() >= limits_.max_connections) {
    op->complete(R(std::unexpected(NetError::connect({"connection IDs exhausted"}))));
    return;
  }
  asio::ip::udp::endpoint local = local_;
  if (local.address().is_unspecified()) {
    // Learn the source address the system would use towards `remote`, so the path is exact.
    asio::error_code ec;
    asio::ip::udp::socket probe(net_context());
    probe.open(remote.protocol(), ec);
    if (!ec) probe.connect(remote, ec);
    if (!ec) local = asio::ip::udp::endpoint(probe.local_endpoint(ec).address(), local_.port());
    if (ec) {
      op->complete(R(std::unexpected(NetError::connect({"invalid remote address"}))));
      return;
    }
  }
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  auto conn = std::make_shared<QuicConn>(shared_from_this(), false, cfg.transport);
  if (auto r = conn->init_client(cfg, sni, path); !r) {
    op->complete(R(std::unexpected(r.error())));
    return;
  }
  conn->connect_op_ = std::move(op);
  impl_->conns.insert(conn);
  conn->write();
}

bool EndpointCore::send(const std::uint8_t* data, std::size_t len, std::size_t seg, std::uint8_t ecn, const ngtcp2_path& path,
                        const std::shared_ptr<void>& conn) {
  if (silenced_) return true;
  if (!sock_) return true;  // between sockets while rebinding: the packet is lost, QUIC resends
  Transmit t;
  std::memcpy(t.destination.data(), path.remote.addr, path.remote.addrlen);
  asio::ip::udp::endpoint local;
  std::memcpy(local.data(), path.local.addr, path.local.addrlen);
  if (!local.address().is_unspecified()) t.src_ip = local.address();
  t.ecn = ecn;
  t.contents = std::span<const std::uint8_t>(data, len);
  if (seg < len) t.segment_size = seg;
  if (sock_->try_send(t) == SendOutcome::Sent) return true;
  impl_->want_write.push_back(std::static_pointer_cast<QuicConn>(conn));
  if (!impl_->write_wait_armed) {
    impl_->write_wait_armed = true;
    auto s = sock_;
    s->io().async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this(), s](const asio::error_code&) {
      self->impl_->write_wait_armed = false;
      auto waiting = std::move(self->impl_->want_write);
      self->impl_->want_write.clear();
      for (auto& w : waiting) {
        if (auto c = w.lock()) c->resume_tx();
      }
    });
  }
  return false;
}

void EndpointCore::close_all(std::uint64_t code, std::string reason) {
  closed_ = true;
  auto acceptors = std::move(impl_->acceptors);
  impl_->acceptors.clear();
  for (auto& a : acceptors) a->complete(std::nullopt);
  auto conns = impl_->conns;
  for (auto& c : conns) c->close(code, reason);
  maybe_shut_down();
}

void EndpointCore::handle_dropped() {
  handle_dropped_ = true;
  closed_ = true;
  auto acceptors = std::move(impl_->acceptors);
  impl_->acceptors.clear();
  for (auto& a : acceptors) a->complete(std::nullopt);
  // Connections nobody has taken yet have no owner left.
  auto backlog = std::move(impl_->backlog);
  impl_->backlog.clear();
  for (auto& c : backlog) c->close(0, "");
  for (auto& c : impl_->conns) {
    if (c->in_handshake() && c->server_) c->close(0, "");
  }
  maybe_shut_down();
}

void EndpointCore::maybe_shut_down() {
  if (!handle_dropped_ || !impl_->conns.empty()) return;
  if (sock_) {
    asio::error_code ec;
    sock_->io().close(ec);
    sock_.reset();
  }
  retry_timer_.reset();
}

void EndpointCore::rebind(OpPtr<std::expected<void, NetError>> op) {
  using R = std::expected<void, NetError>;
  if (!sock_ && !rebinding_) {
    op->complete(R(std::unexpected(NetError::io(IoError::of(IoError::Kind::Other, "endpoint is closed")))));
    return;
  }
  if (sock_) {
    asio::error_code ec;
    sock_->io().close(ec);
    sock_.reset();
  }
  if (after_rebind_close_for_test) after_rebind_close_for_test();
  rebinding_ = true;
  rebind_attempt(std::move(op), 0);
}

void EndpointCore::rebind_attempt(OpPtr<std::expected<void, NetError>> op, int attempt) {
  using R = std::expected<void, NetError>;
  if (handle_dropped_) {
    rebinding_ = false;
    if (op) op->complete(R(std::unexpected(NetError::io(IoError::of(IoError::Kind::Other, "endpoint is closed")))));
    return;
  }
  auto s = bind_socket(local_);
  if (s) {
    sock_ = *s;
    rebinding_ = false;
    arm_read();
    for (auto& c : impl_->conns) c->schedule_write();
    if (op) op->complete(R{});
    return;
  }
  if (attempt + 1 >= kRebindAttempts && op) {
    quic_log()->warn("rebinding the endpoint failed, still trying error={:?}", s.error().display());
    op->complete(R(std::unexpected(s.error())));
    op.reset();
  }
  // Without a socket the endpoint is dead; keep trying once a second until the address is free.
  retry_timer_ = std::make_unique<asio::steady_timer>(net_context(), std::chrono::seconds(1));
  retry_timer_->async_wait([self = shared_from_this(), op = std::move(op), attempt](const asio::error_code& ec) mutable {
    if (ec) return;
    self->rebind_attempt(std::move(op), attempt + 1);
  });
}

std::expected<std::shared_ptr<FallbackSocket>, NetError> bind_socket(const asio::ip::udp::endpoint& local) {
  asio::ip::udp::socket s(net_context());
  asio::error_code ec;
  s.open(local.protocol(), ec);
  if (!ec && local.address().is_v6()) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.bind(local, ec);
  if (ec) return std::unexpected(NetError::io(IoError{IoError::Kind::Other, ec.value(), fmt::format("{} (os error {})", ec.message(), ec.value())}));
  auto fs = FallbackSocket::create(std::move(s));
  if (!fs) return std::unexpected(NetError::io(fs.error()));
  return *fs;
}

// ---------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------

namespace {

ngtcp2_callbacks QuicConn::callbacks() const {
  ngtcp2_callbacks cb{};
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.handshake_confirmed = cb_handshake_confirmed;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stream_stop_sending;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams;
  cb.extend_max_local_streams_uni = cb_extend_max_local_streams;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.recv_datagram = cb_recv_datagram;
  cb.lost_datagram = cb_lost_datagram;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  return cb;
}

void QuicConn::fill_params(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = ts_.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = ts_.stream_receive_window;
  p.initial_max_stream_data_uni = ts_.stream_receive_window;
  p.initial_max_data = ts_.receive_window;
  p.initial_max_streams_bidi = ts_.max_bidi_streams;
  p.initial_max_streams_uni = ts_.max_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(ts_.idle_timeout).count());
  p.max_datagram_frame_size = ts_.datagram_receive_buffer > 0 ? 65535 : 0;
}

void QuicConn::fill_settings(ngtcp2_settings& s) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // See answer_or_write: the acknowledgement is due with the next packet we send.
  s.ack_thresh = 1;
  // Credit is returned only as the application reads, so the windows never grow past these.
  s.max_window = ts_.receive_window;
  s.max_stream_window = ts_.stream_receive_window;
}

std::expected<void, NetError> QuicConn::attach_tls(const TlsConfig& tls, std::string_view sni) {
  auto s = new_tls_session(tls, sni);
  if (!s) return std::unexpected(s.error());
  tls_ = *s;
  ref_.get_conn = get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

std::expected<void, NetError> QuicConn::init_client(const ClientConfig& cfg, std::string_view sni, const ngtcp2_path& path) {
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kScidLen;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_path_storage_init(&ps_, path.local.addr, path.local.addrlen, path.remote.addr, path.remote.addrlen, nullptr);
  auto cb = callbacks();
  ngtcp2_settings settings;
  fill_settings(settings);
  ngtcp2_transport_params params;
  fill_params(params);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps_.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
      rv != 0) {
    return std::unexpected(NetError::connect({ngtcp2_strerror(rv)}));
  }
  if (auto r = attach_tls(*cfg.tls, sni); !r) return r;
  if (ts_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(ts_.keep_alive).count()));
  }
  std::memcpy(info_.remote.data(), path.remote.addr, path.remote.addrlen);
  auto key = cid_key(scid);
  cid_keys_.push_back(key);
  ep_->register_cid(key, shared_from_this());
  return {};
}

std::expected<void, NetError> QuicConn::init_server(const ServerConfig& cfg, const ngtcp2_pkt_hd& hd, const ngtcp2_path& path,
                                                    const std::optional<ngtcp2_cid>& odcid, ngtcp2_duration handshake_timeout) {
  ngtcp2_cid scid{};
  scid.datalen = kScidLen;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_path_storage_init(&ps_, path.local.addr, path.local.addrlen, path.remote.addr, path.remote.addrlen, nullptr);
  auto cb = callbacks();
  ngtcp2_settings settings;
  fill_settings(settings);
  settings.handshake_timeout = handshake_timeout;
  ngtcp2_transport_params params;
  fill_params(params);
  if (odcid) {
    // The client came back with our Retry token: its address is proven.
    settings.token = hd.token;
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_->reset_secret_.data(), ep_->reset_secret_.size(),
                                               &scid);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ps_.path, hd.version, &cb, &settings, &params, nullptr, this);
      rv != 0) {
    return std::unexpected(NetError::connect({ngtcp2_strerror(rv)}));
  }
  if (auto r = attach_tls(*cfg.tls, {}); !r) return r;
  if (ts_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(ts_.keep_alive).count()));
  }
  std::memcpy(info_.remote.data(), path.remote.addr, path.remote.addrlen);
  auto key = cid_key(scid);
  cid_keys_.push_back(key);
  ep_->register_cid(key, shared_from_this());
  return {};
}

void QuicConn::free_quic() {
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  if (tls_) {
    gnutls_deinit(tls_);
    tls_ = nullptr;
  }
}

void QuicConn::unregister_ids() {
  for (auto& k : cid_keys_) ep_->unregister_cid(k);
  cid_keys_.clear();
}

void QuicConn::on_packet(const ngtcp2_path& path, const ngtcp2_pkt_info& pi, std::span<const std::uint8_t> data,
                         ngtcp2_tstamp ts) {
  if (state_ == State::Closing) {
    // Answer the peer's packets with our close, sparingly.
    if (!close_pkt_.empty() && (close_resend_count_++ % 4) == 0) {
      send_batch(close_pkt_.data(), close_pkt_.size(), close_pkt_.size(), 0);
    }
    return;
  }
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ++in_library_;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), ts);
  --in_library_;
  if (rv == 0) {
    if (!dirty_) {
      dirty_ = true;
      ep_->mark_dirty(shared_from_this());
    }
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    enter_closed_state(peer_close_cause(), State::Draining);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    terminate(QuicConnectionError{QuicConnectionError::Kind::TransportError, 0, "connection dropped"});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate(QuicConnectionError{QuicConnectionError::Kind::TimedOut, 0, {}});
    return;
  }
  close_local_error(rv);
}

QuicConnectionError QuicConn::peer_close_cause() {
  if (reset_received_) return {QuicConnectionError::Kind::Reset, 0, {}};
  ngtcp2_connection_close_error cc{};
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return {QuicConnectionError::Kind::ApplicationClosed, cc.error_code, std::move(reason)};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return {QuicConnectionError::Kind::VersionMismatch, 0, {}};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return {QuicConnectionError::Kind::TimedOut, 0, {}};
    default:
      return {QuicConnectionError::Kind::ConnectionClosed, cc.error_code,
              reason.empty() ? transport_code_text(cc.error_code) : transport_code_text(cc.error_code) + ": " + reason};
  }
}

void QuicConn::close_local_error(int liberr) {
  ngtcp2_connection_close_error cc{};
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    text = fmt::format("the cryptographic handshake failed: error {}{}{}", alert, name ? ": " : "", name ? name : "");
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
    text = ngtcp2_strerror(liberr);
  }
  std::vector<std::uint8_t> pkt(kMaxPacket);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, pkt.data(), pkt.size(), &cc, now_ts());
  if (n > 0) {
    pkt.resize(static_cast<std::size_t>(n));
    close_pkt_ = std::move(pkt);
    send_batch(close_pkt_.data(), close_pkt_.size(), close_pkt_.size(), 0);
  }
  enter_closed_state(QuicConnectionError{QuicConnectionError::Kind::TransportError, cc.error_code, text},
                     n > 0 ? State::Closing : State::Draining);
}

void QuicConn::close(std::uint64_t code, std::string reason) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  if (in_library_ > 0) {
    // ngtcp2 is not in a state to write a close from inside its own callbacks.
    asio::post(net_context(), [w = weak_from_this(), code, reason = std::move(reason)]() mutable {
      if (auto s = w.lock()) s->close(code, std::move(reason));
    });
    return;
  }
  ngtcp2_connection_close_error cc{};
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  std::vector<std::uint8_t> pkt(kMaxPacket);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, pkt.data(), pkt.size(), &cc, now_ts());
  if (n > 0) {
    pkt.resize(static_cast<std::size_t>(n));
    close_pkt_ = std::move(pkt);
    send_batch(close_pkt_.data(), close_pkt_.size(), close_pkt_.size(), 0);
  }
  enter_closed_state(QuicConnectionError{QuicConnectionError::Kind::LocallyClosed, code, std::move(reason)},
                     n > 0 ? State::Closing : State::Draining);
}

void QuicConn::enter_closed_state(QuicConnectionError cause, State next) {
  cause_ = std::move(cause);
  state_ = next;
  info_.closed.store(true);
  fail_everything();
  // Stay a while to answer (closing) or absorb (draining) the peer's late packets.
  auto pto = conn_ ? ngtcp2_conn_get_pto(conn_) : 0;
  timer_.expires_after(std::chrono::nanoseconds(std::max<std::uint64_t>(3 * pto, 10'000'000)));
  timer_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = w.lock()) self->finish_close();
  });
}

void QuicConn::terminate(QuicConnectionError cause) {
  if (state_ == State::Closed) return;
  if (state_ == State::Handshaking || state_ == State::Established) {
    cause_ = std::move(cause);
    info_.closed.store(true);
    fail_everything();
  }
  finish_close();
}

void QuicConn::finish_close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  asio::error_code ec;
  timer_.cancel();
  unregister_ids();
  auto self = shared_from_this();
  free_quic();
  ep_->conn_finished(self);
}

void QuicConn::fail_everything() {
  settle_reads();  // data that arrived with the close is still handed over
  window_waiters_.clear();
  auto err = conn_error();
  if (connect_op_) {
    connect_op_->complete(std::expected<ConnPtr, NetError>(std::unexpected(err)));
    connect_op_.reset();
  }
  for (auto* q : {&acc_bidi_, &acc_uni_, &open_bidi_, &open_uni_}) {
    auto ops = std::move(*q);
    q->clear();
    for (auto& op : ops) op->complete(std::expected<StreamPtr, NetError>(std::unexpected(err)));
  }
  auto readers = std::move(dg_readers_);
  dg_readers_.clear();
  for (auto& op : readers) op->complete(std::expected<std::vector<std::uint8_t>, NetError>(std::unexpected(err)));
  dg_in_.clear();
  dg_out_.clear();
  dg_in_bytes_ = dg_out_bytes_ = 0;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->fail_all(lost(cause_));
  for (auto* q : {&in_bidi_, &in_uni_}) {
    for (auto& s : *q) s->fail_all(lost(cause_));
    q->clear();
  }
  sendq_.clear();
  auto waiters = std::move(close_waiters_);
  close_waiters_.clear();
  for (auto& w : waiters) w->complete(*cause_);
}

void QuicConn::wait_closed(OpPtr<QuicConnectionError> op) {
  if (cause_) {
    op->complete(*cause_);
    return;
  }
  std::erase_if(close_waiters_, [](auto& w) { return !live(w); });
  close_waiters_.push_back(std::move(op));
}

void QuicConn::release() {
  released_ = true;
  close(0, "");
}

void QuicConn::handshake_done() {
  state_ = State::Established;
  info_.alpn = tls_selected_alpn(tls_);
  info_.peer_certs = tls_peer_certificates(tls_);
  info_.peer_identity_is_x509 = tls_peer_is_x509(tls_);
  std::size_t max_dg = 0;
  if (auto* rp = ngtcp2_conn_get_remote_transport_params(conn_); rp && rp->max_datagram_frame_size > 3) {
    max_dg = std::min<std::size_t>(rp->max_datagram_frame_size - 3, kDatagramPayloadLimit);
  }
  if (ts_.datagram_send_buffer == 0) max_dg = 0;
  info_.max_datagram.store(max_dg);
  if (server_) {
    ep_->conn_ready(shared_from_this());
  } else if (connect_op_) {
    if (!live(connect_op_)) {
      // The caller stopped waiting (its own time limit): nobody will own this connection.
      connect_op_.reset();
      asio::post(net_context(), [w = weak_from_this()] {
        if (auto s = w.lock()) s->close(0, "");
      });
      return;
    }
    auto op = std::move(connect_op_);
    connect_op_.reset();
    op->complete(std::expected<ConnPtr, NetError>(shared_from_this()));
  }
}

int QuicConn::cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = self(ud);
  // The client waits for confirmation: only then has the server accepted its certificate.
  if (c->server_) c->handshake_done();
  return 0;
}

int QuicConn::cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  auto* c = self(ud);
  if (!c->server_) c->handshake_done();
  return 0;
}

void QuicConn::schedule_write() {
  if (write_scheduled_) return;
  write_scheduled_ = true;
  asio::post(net_context(), [w = weak_from_this()] {
    // A pass that ran in the meantime already wrote what this one was for.
    if (auto s = w.lock(); s && s->write_scheduled_) {
      s->write_scheduled_ = false;
      s->write();
    }
  });
}

bool QuicConn::send_batch(const std::uint8_t* data, std::size_t len, std::size_t seg, std::uint8_t ecn) {
  return ep_->send(data, len, seg, ecn, ps_.path, shared_from_this());
}

void QuicConn::resume_tx() {
  if (tx_len_ > 0) {
    if (!send_batch(tx_.get(), tx_len_, tx_seg_, tx_ecn_)) return;
    tx_len_ = 0;
  }
  write();
}

void QuicConn::settle_reads() {
  auto ready = std::move(rx_ready_);
  rx_ready_.clear();
  for (auto& s : ready) {
    s->rx_ready = false;
    s->deliver_read();
  }
}

void QuicConn::wake_window_waiters() {
  if (window_waiters_.empty() || unacked_ >= ts_.send_window) return;
  auto waiting = std::move(window_waiters_);
  window_waiters_.clear();
  for (auto& w : waiting) {
    if (auto s = w.lock()) s->try_write();
  }
}

void QuicConn::write() {
  // Readers first: their completions return flow-control credit that can go out in this pass.
  settle_reads();
  if (state_ != State::Handshaking && state_ != State::Established) return;
  if (tx_len_ > 0) return;  // waiting for the socket to take the previous batch
  write_scheduled_ = false;
  awaiting_answer_ = false;
  in_write_ = true;
  struct InWrite {
    bool& flag;
    ~InWrite() { flag = false; }
  } in_write_guard{in_write_};
  // Packets are as large as the path allows (shaped to 1200 until probing finds more); a batch
  // for segmentation offload only ends early at a shorter packet, so every full one must be this size.
  const std::size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Path MTU probes are larger than the path's size so far: room for one at the end of a batch.
  const std::size_t max_pkt = std::max(max_udp, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  const std::size_t max_segs = std::max<std::size_t>(1, std::min(FallbackSocket::max_transmit_segments(), kMaxBatchBytes / max_udp));
  if (tx_cap_ < max_udp * max_segs + max_pkt) {
    tx_cap_ = max_udp * max_segs + max_pkt;
    tx_.reset(new std::uint8_t[tx_cap_]);
  }
  std::size_t off = 0, nseg = 0;
  std::uint8_t ecn = 0;
  const auto ts = now_ts();
  std::size_t packets = 0;

  auto flush = [&]() -> bool {
    if (off == 0) return true;
    std::size_t len = off, seg = max_udp;
    if (nseg == 1) seg = len;
    off = 0;
    nseg = 0;
    if (!send_batch(tx_.get(), len, seg, ecn)) {
      // Keep the batch (it is already in tx_) until the socket is writable.
      tx_len_ = len;
      tx_seg_ = seg;
      tx_ecn_ = ecn;
      return false;
    }
    return true;
  };

  std::array<ngtcp2_vec, 16> vecs;
  // Writers waiting for their stream's unsent data to go out; given room after this pass.
  std::vector<std::shared_ptr<QuicStream>> refill;
  struct Refill {
    std::vector<std::shared_ptr<QuicStream>>& v;
    ~Refill() {
      for (auto& s : v) s->try_write();
    }
  } refill_after{refill};
  while (packets < kPacketsPerWrite) {
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = 0;
    std::uint8_t* dest = tx_.get() + off;
    if (!dg_out_.empty() && state_ == State::Established) {
      auto& d = dg_out_.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      ++in_library_;
      n = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, dest, max_pkt, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      --in_library_;
      if (accepted) info_.datagrams_sent.fetch_add(1, std::memory_order_relaxed);
      if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        dg_out_bytes_ -= d.size();
        dg_out_.pop_front();
      }
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      if (n == NGTCP2_ERR_INVALID_STATE) {
        dg_out_.clear();
        dg_out_bytes_ = 0;
        continue;
      }
    } else {
      std::shared_ptr<QuicStream> st;
      while (!sendq_.empty() && !st) {
        auto id = sendq_.front();
        sendq_.pop_front();
        auto it = streams_.find(id);
        if (it == streams_.end()) continue;
        it->second->queued = false;
        if (it->second->has_unsent() && !it->second->flow_blocked && !it->second->send_done && !it->second->peer_stop_seen) {
          st = it->second;
        }
      }
      std::size_t vcnt = 0;
      std::int64_t sid = -1;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      std::uint64_t offered = 0;
      if (st) {
        sid = st->id_;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        // Start at the first chunk not yet handed over in full, not at the oldest unacknowledged.
        auto& chunks = st->chunks;
        while (st->cursor < chunks.size() && st->cursor_pos + chunks[st->cursor].size() <= st->sent) {
          st->cursor_pos += chunks[st->cursor].size();
          ++st->cursor;
        }
        std::uint64_t pos = st->cursor_pos;
        for (std::size_t i = st->cursor; i < chunks.size() && vcnt < vecs.size(); ++i) {
          auto& c = chunks[i];
          std::size_t skip = st->sent > pos ? static_cast<std::size_t>(st->sent - pos) : 0;
          vecs[vcnt++] = ngtcp2_vec{c.data() + skip, c.size() - skip};
          offered += c.size() - skip;
          pos += c.size();
        }
        if (st->fin_requested && st->sent + offered == st->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      ++in_library_;
      n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, dest, max_pkt, &ndatalen, flags, sid, vecs.data(), vcnt, ts);
      --in_library_;
      if (st && ndatalen >= 0) {
        st->sent += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == offered) st->fin_sent = true;
        if (live(st->writer) && st->end - st->sent < kUnsentAhead / 2 && std::find(refill.begin(), refill.end(), st) == refill.end()) {
          refill.push_back(st);
        }
      }
      if (st) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          st->flow_blocked = true;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // The peer stopped the stream; its code arrives with the stream's close.
          st->peer_stop_seen = true;
          continue;
        }
        if (st->has_unsent() && !st->queued) {
          st->queued = true;
          sendq_.push_back(st->id_);
        }
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
    }
    if (n == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      terminate(QuicConnectionError{QuicConnectionError::Kind::TimedOut, 0, {}});
      return;
    }
    if (n < 0) {
      close_local_error(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    ++packets;
    if (static_cast<std::size_t>(n) > max_udp) {
      // A probe: it goes out on its own after the batch before it.
      std::vector<std::uint8_t> probe(dest, dest + n);
      if (!flush()) {
        update_pacing(ts);
        arm_timer();
        return;  // the probe counts as lost
      }
      if (!send_batch(probe.data(), probe.size(), probe.size(), pi.ecn)) {
        update_pacing(ts);
        arm_timer();
        return;
      }
      continue;
    }
    if (nseg == 0) ecn = pi.ecn;
    off += static_cast<std::size_t>(n);
    ++nseg;
    if (static_cast<std::size_t>(n) < max_udp || nseg >= max_segs || pi.ecn != ecn) {
      if (!flush()) {
        update_pacing(ts);
        arm_timer();
        return;
      }
    }
  }
  const bool sent = flush();
  // Pacing: the next packet's earliest time follows from everything written in this pass. With
  // nothing left to send the bytes are charged with the next pass instead, which saves a wake-up
  // for a deadline that nothing waits for.
  if (packets > 0 && (!sendq_.empty() || !dg_out_.empty())) update_pacing(ts);
  if (!sent) {
    arm_timer();
    return;
  }
  if (packets >= kPacketsPerWrite) schedule_write();  // let received packets in between
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn_, &st);
  info_.smoothed_rtt_us.store(st.smoothed_rtt / 1000, std::memory_order_relaxed);
  arm_timer();
}

void QuicConn::update_pacing(ngtcp2_tstamp ts) {
  // Not during the handshake: without a round-trip sample the rate would follow the initial
  // 333 ms estimate and hold the handshake's own packets back.
  if (state_ == State::Established) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

void QuicConn::arm_timer() {
  if (!conn_ || (state_ != State::Handshaking && state_ != State::Established)) return;
  ngtcp2_tstamp expiry = awaiting_answer_ ? answer_deadline_ : ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    timer_pending_ = false;
    ++timer_gen_;
    return;
  }
  // A pending wait that ends no later is kept: an early wake-up finds nothing expired and arms
  // again, which costs less than moving the system timer on every pass.
  if (timer_pending_ && timer_expiry_ <= expiry) return;
  if (expiry <= now_ts()) {
    // Already due (typically the pacing time of the next packet): run it after the handlers
    // queued now instead of setting and firing the system timer.
    timer_.cancel();
    timer_pending_ = true;
    timer_expiry_ = expiry;
    asio::post(net_context(), [w = weak_from_this(), gen = ++timer_gen_] {
      auto s = w.lock();
      if (!s || gen != s->timer_gen_) return;
      s->timer_pending_ = false;
      s->on_timer();
    });
    return;
  }
  auto when = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry));
  timer_.expires_at(when);
  timer_pending_ = true;
  timer_expiry_ = expiry;
  timer_.async_wait([w = weak_from_this(), gen = ++timer_gen_](const asio::error_code& ec) {
    auto s = w.lock();
    if (!s || gen != s->timer_gen_) return;  // superseded by a later deadline
    s->timer_pending_ = false;
    if (ec) return;
    s->on_timer();
  });
}

// Every received ack-eliciting packet asks for an immediate acknowledgement (ack_thresh 1), so
// whatever we send next carries it. A receive that only hands data to a waiting reader, with
// nothing of ours queued, is typically answered by the application within microseconds: the
// pass waits for that answer (its write, its next read, or kAnswerWait) rather than sending the
// acknowledgement in a packet of its own. Without this, every message of a request/response
// exchange costs an extra packet each way, and the gaps those packets leave in the packet numbers
// make the other side acknowledge at once too.
void QuicConn::answer_or_write(ngtcp2_tstamp ts) {
  if (state_ != State::Established || rx_ready_.empty() || !sendq_.empty() || !dg_out_.empty() || tx_len_ > 0 ||
      write_scheduled_) {
    write();
    return;
  }
  bool reader_waiting = false;
  for (auto& st : rx_ready_) reader_waiting |= live(st->reader);
  if (!reader_waiting) {
    write();
    return;
  }
  if (!awaiting_answer_) {
    awaiting_answer_ = true;
    answer_deadline_ = ts + kAnswerWait;
  }
  settle_reads();
  arm_timer();
}

void QuicConn::on_timer() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  const ngtcp2_tstamp ts = now_ts();
  if (awaiting_answer_ && ts < answer_deadline_) {
    // An earlier wait went off; ngtcp2's own deadlines are kept until the answer or the deadline.
    arm_timer();
    return;
  }
  ++in_library_;
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  --in_library_;
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate(QuicConnectionError{QuicConnectionError::Kind::TimedOut, 0, {}});
    return;
  }
  if (rv != 0) {
    close_local_error(rv);
    return;
  }
  write();
}

// --- streams ---

void QuicConn::open(OpPtr<std::expected<StreamPtr, NetError>> op, bool bidi) {
  if (state_ != State::Established) {
    op->complete(std::unexpected(cause_ ? conn_error() : NetError::connection({QuicConnectionError::Kind::LocallyClosed, 0, "not established"})));
    return;
  }
  auto& waiters = bidi ? open_bidi_ : open_uni_;
  std::erase_if(waiters, [](auto& w) { return !live(w); });
  waiters.push_back(std::move(op));
  serve_openers();
}

void QuicConn::serve_openers() {
  for (bool bidi : {true, false}) {
    auto& waiters = bidi ? open_bidi_ : open_uni_;
    while (!waiters.empty()) {
      if (!live(waiters.front())) {
        waiters.pop_front();
        continue;
      }
      std::int64_t sid = -1;
      int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &sid, nullptr);
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
      auto op = std::move(waiters.front());
      waiters.pop_front();
      if (rv != 0) {
        op->complete(std::unexpected(NetError::connection({QuicConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv)})));
        continue;
      }
      auto s = std::make_shared<QuicStream>(weak_from_this(), sid, false, true, bidi);
      streams_[sid] = s;
      op->complete(StreamPtr(s));
    }
  }
}

void QuicConn::accept(OpPtr<std::expected<StreamPtr, NetError>> op, bool bidi) {
  if (state_ != State::Established) {
    op->complete(std::unexpected(cause_ ? conn_error() : NetError::connection({QuicConnectionError::Kind::LocallyClosed, 0, "not established"})));
    return;
  }
  auto& waiters = bidi ? acc_bidi_ : acc_uni_;
  std::erase_if(waiters, [](auto& w) { return !live(w); });
  waiters.push_back(std::move(op));
  serve_acceptors();
}

void QuicConn::serve_acceptors() {
  for (bool bidi : {true, false}) {
    auto& waiters = bidi ? acc_bidi_ : acc_uni_;
    auto& queue = bidi ? in_bidi_ : in_uni_;
    while (!waiters.empty() && !queue.empty()) {
      auto op = std::move(waiters.front());
      waiters.pop_front();
      if (!live(op)) continue;
      auto s = std::move(queue.front());
      queue.pop_front();
      s->accepted = true;
      if (s->closed_in_quic) give_back_stream_slot(*s);
      s->settle_remote_end();
      op->complete(StreamPtr(s));
    }
  }
}

void QuicConn::give_back_stream_slot(QuicStream& s) {
  if (s.limit_extended || !conn_) return;
  s.limit_extended = true;
  if (ngtcp2_is_bidi_stream(s.id_)) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
  schedule_write();
}

int QuicConn::cb_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud) {
  auto* c = self(ud);
  const bool bidi = ngtcp2_is_bidi_stream(sid);
  auto s = std::make_shared<QuicStream>(c->weak_from_this(), sid, true, bidi, true);
  c->streams_[sid] = s;
  (bidi ? c->in_bidi_ : c->in_uni_).push_back(s);
  c->serve_acceptors();
  return 0;
}

int QuicConn::cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                                  std::size_t len, void* ud, void*) {
  auto* c = self(ud);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end() || it->second->read_stopped || it->second->reset_code) {
    // Nobody will read this: return the credit at once.
    ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  auto& s = *it->second;
  if (len > 0) {
    // A waiting reader gets the bytes straight into its buffer; it is completed once the whole
    // batch of received packets has been processed, so one wake-up carries many packets.
    std::size_t direct = 0;
    if (s.rx_buffered == 0 && live(s.reader)) {
      direct = std::min(len, s.read_buf.size() - s.read_filled);
      std::memcpy(reinterpret_cast<std::uint8_t*>(s.read_buf.data()) + s.read_filled, data, direct);
      s.read_filled += direct;
    }
    if (direct < len) {
      data += direct;
      len -= direct;
      // Packets are gathered into chunks rather than one allocation each.
      if (s.rx.empty() || s.rx.back().capacity() - s.rx.back().size() < len) {
        if (!s.rx_spare.empty()) {
          s.rx.push_back(std::move(s.rx_spare.back()));
          s.rx_spare.pop_back();
        } else {
          s.rx.emplace_back();
        }
        s.rx.back().reserve(std::max(len, kChunkCapacity));
      }
      s.rx.back().insert(s.rx.back().end(), data, data + len);
      s.rx_buffered += len;
    }
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  if (!s.rx_ready) {
    s.rx_ready = true;
    c->rx_ready_.push_back(it->second);
  }
  return 0;
}

int QuicConn::cb_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto* c = self(ud);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end()) return 0;
  auto& s = *it->second;
  std::uint64_t upto = offset + len;
  if (upto > s.acked) {
    std::uint64_t newly = upto - s.acked;
    if (!s.send_done) c->unacked_ -= std::min(newly, c->unacked_);
    s.acked = upto;
  }
  while (!s.chunks.empty() && s.base + s.chunks.front().size() <= s.acked && s.base + s.chunks.front().size() <= s.sent) {
    s.base += s.chunks.front().size();
    if (s.cursor > 0) {
      --s.cursor;
    } else {
      s.cursor_pos = s.base;
    }
    // While data is in flight, emptied chunks are kept for the next writes: returning them to
    // the allocator and touching fresh pages again costs more than the copy itself.
    const std::size_t keep = s.acked < s.end ? c->ts_.send_window / kChunkCapacity + 1 : kSpareChunks;
    if (s.spare.size() < keep) {
      s.spare.push_back(std::move(s.chunks.front()));
      s.spare.back().clear();
    }
    s.chunks.pop_front();
  }
  if (s.acked >= s.end && s.spare.size() > kSpareChunks) s.spare.resize(kSpareChunks);
  c->wake_window_waiters();
  return 0;
}

int QuicConn::cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  c->streams_.erase(it);
  s->closed_in_quic = true;
  if (s->fin_sent && !s->send_done && s->acked >= s->end) s->fin_acked = true;
  if (s->has_recv_ && !s->fin_received && !s->reset_code && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
    s->reset_code = code;
  }
  if (s->has_send_ && !s->fin_acked && !s->send_done) {
    c->unacked_ -= std::min(s->end - s->acked, c->unacked_);
    s->send_done = true;
    // We did not reset it, so the peer stopped it (ngtcp2 answered its STOP_SENDING for us).
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) s->stopped_code = code;
  }
  s->settle_stop_waiters();
  s->deliver_read();
  if (live(s->writer)) s->try_write();
  c->wake_window_waiters();
  if (s->remote_ && s->accepted) c->give_back_stream_slot(*s);
  return 0;
}

int QuicConn::cb_stream_reset(ngtcp2_conn* conn, std::int64_t sid, std::uint64_t final_size, std::uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end()) return 0;
  auto& s = *it->second;
  if (s.reset_code || s.read_stopped) return 0;
  s.reset_code = code;
  // Data that will never be read gives its connection credit back.
  std::uint64_t delivered = s.rx_consumed + s.rx_buffered;
  std::uint64_t unread = final_size > s.rx_consumed ? final_size - s.rx_consumed : 0;
  (void)delivered;
  ngtcp2_conn_extend_max_offset(conn, unread);
  s.rx.clear();
  s.rx_front = 0;
  s.rx_buffered = 0;
  s.deliver_read();
  s.settle_remote_end();
  return 0;
}

int QuicConn::cb_stream_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  if (s->send_done) return 0;
  s->stopped_code = code;
  s->send_done = true;
  c->unacked_ -= std::min(s->end - s->acked, c->unacked_);
  s->settle_stop_waiters();
  if (live(s->writer)) s->try_write();
  c->wake_window_waiters();
  // ngtcp2 answers with RESET_STREAM once we shut our side; do it outside the callback.
  asio::post(net_context(), [w = c->weak_from_this(), sid, code] {
    auto self = w.lock();
    if (!self || !self->conn_ || self->state_ != State::Established) return;
    ngtcp2_conn_shutdown_stream_write(self->conn_, sid, code);
    self->write();
  });
  return 0;
}

int QuicConn::cb_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  auto* c = self(ud);
  asio::post(net_context(), [w = c->weak_from_this()] {
    if (auto s = w.lock(); s && s->state_ == State::Established) s->serve_openers();
  });
  return 0;
}

int QuicConn::cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
  auto* c = self(ud);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end()) return 0;
  auto& s = *it->second;
  s.flow_blocked = false;
  if (s.has_unsent() && !s.queued) {
    s.queued = true;
    c->sendq_.push_back(sid);
  }
  return 0;
}

int QuicConn::cb_lost_datagram(ngtcp2_conn*, std::uint64_t, void* ud) {
  self(ud)->info_.datagrams_lost.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int QuicConn::cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  auto* c = self(ud);
  while (!c->dg_readers_.empty()) {
    auto op = std::move(c->dg_readers_.front());
    c->dg_readers_.pop_front();
    if (!live(op)) continue;
    op->complete(std::vector<std::uint8_t>(data, data + len));
    return 0;
  }
  c->dg_in_.emplace_back(data, data + len);
  c->dg_in_bytes_ += len;
  // A full buffer drops the oldest datagrams.
  while (c->dg_in_bytes_ > c->ts_.datagram_receive_buffer && !c->dg_in_.empty()) {
    c->dg_in_bytes_ -= c->dg_in_.front().size();
    c->dg_in_.pop_front();
  }
  return 0;
}

int QuicConn::cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = self(ud);
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep_->reset_secret_.data(), c->ep_->reset_secret_.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto key = cid_key(*cid);
  c->cid_keys_.push_back(key);
  c->ep_->register_cid(key, c->shared_from_this());
  return 0;
}

int QuicConn::cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self(ud);
  auto key = cid_key(*cid);
  c->ep_->unregister_cid(key);
  std::erase(c->cid_keys_, key);
  return 0;
}

void QuicConn::send_datagram(std::vector<std::uint8_t> data) {
  if (state_ != State::Established) return;
  dg_out_bytes_ += data.size();
  dg_out_.push_back(std::move(data));
  // A full send buffer drops the oldest queued datagrams.
  while (dg_out_bytes_ > ts_.datagram_send_buffer && !dg_out_.empty()) {
    dg_out_bytes_ -= dg_out_.front().size();
    dg_out_.pop_front();
  }
  schedule_write();
}

void QuicConn::read_datagram(OpPtr<std::expected<std::vector<std::uint8_t>, NetError>> op) {
  if (!dg_in_.empty()) {
    auto d = std::move(dg_in_.front());
    dg_in_.pop_front();
    dg_in_bytes_ -= d.size();
    op->complete(std::move(d));
    return;
  }
  if (state_ != State::Established) {
    op->complete(std::unexpected(cause_ ? conn_error() : NetError::connection({QuicConnectionError::Kind::LocallyClosed, 0, "not established"})));
    return;
  }
  std::erase_if(dg_readers_, [](auto& w) { return !live(w); });
  dg_readers_.push_back(std::move(op));
}

// --- stream halves ---

void QuicStream::fail_all(const StreamError& e) {
  if (live(writer)) writer->complete(std::unexpected(e));
  writer.reset();
  if (live(reader)) {
    // Bytes already in the reader's buffer are handed over; the next read sees the loss.
    if (read_filled > 0) {
      rx_consumed += read_filled;
      reader->complete(std::exchange(read_filled, 0));
    } else {
      reader->complete(std::unexpected(e));
    }
  }
  reader.reset();
  auto waiters = std::move(stop_waiters);
  stop_waiters.clear();
  for (auto& w : waiters) w->complete(std::unexpected(e));
  if (!fin_received && !reset_code) conn_lost_ = e;
}

void QuicStream::settle_stop_waiters() {
  std::optional<std::expected<std::optional<std::uint64_t>, StreamError>> r;
  if (stopped_code) {
    r = std::optional<std::uint64_t>(*stopped_code);
  } else if (fin_acked || (closed_in_quic && fin_sent)) {
    r = std::optional<std::uint64_t>();
  } else if (send_done) {
    r = std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
  }
  if (!r) return;
  auto waiters = std::move(stop_waiters);
  stop_waiters.clear();
  for (auto& w : waiters) w->complete(*r);
}

void QuicStream::wait_stopped(OpPtr<std::expected<std::optional<std::uint64_t>, StreamError>> op) {
  auto c = conn_.lock();
  if (!c || c->state_ != QuicConn::State::Established) {
    if (stopped_code || fin_acked) {
      stop_waiters.push_back(std::move(op));
      settle_stop_waiters();
      return;
    }
    op->complete(std::unexpected(conn_lost_ ? *conn_lost_ : lost(c ? c->cause_ : std::nullopt)));
    return;
  }
  stop_waiters.push_back(std::move(op));
  settle_stop_waiters();
}

void QuicStream::write(std::span<const std::byte> data, OpPtr<IoResult> op) {
  writer = std::move(op);
  write_data = data;
  std::optional<std::pair<OpPtr<IoResult>, std::size_t>> accepted;
  try_write(&accepted);
  if (!accepted) return;
  // The bytes go out before the writer is woken: the packet is on the wire while its thread wakes.
  if (auto c = conn_.lock()) {
    if (c->in_write_) {
      c->schedule_write();
    } else {
      c->write();
    }
  }
  accepted->first->complete(accepted->second);
}

void QuicStream::try_write(std::optional<std::pair<OpPtr<IoResult>, std::size_t>>* accepted) {
  if (!live(writer)) return;
  auto c = conn_.lock();
  if (stopped_code) {
    writer->complete(std::unexpected(StreamError{StreamError::Kind::PeerStopped, *stopped_code, {}}));
    writer.reset();
    return;
  }
  if (!c || c->state_ != QuicConn::State::Established) {
    writer->complete(std::unexpected(conn_lost_ ? *conn_lost_ : lost(c ? c->cause_ : std::nullopt)));
    writer.reset();
    return;
  }
  if (peer_stop_seen && !closed_in_quic) return;  // the stop code is on its way
  if (send_done || fin_requested || closed_in_quic) {
    writer->complete(std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}}));
    writer.reset();
    return;
  }
  const std::uint64_t window = c->ts_.send_window;
  if (c->unacked_ >= window) {
    c->window_waiters_.push_back(weak_from_this());  // woken as acknowledgements arrive
    return;
  }
  // Woken by the write pass as the data goes out. A sliver of room is not taken: every partial
  // acceptance costs the writer a wake-up and a round trip for the rest.
  const std::uint64_t room = end - sent < kUnsentAhead ? kUnsentAhead - (end - sent) : 0;
  if (room < write_data.size() && room < kUnsentAhead / 2) return;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({write_data.size(), window - c->unacked_, room}));
  auto* p = reinterpret_cast<const std::uint8_t*>(write_data.data());
  std::size_t left = n;
  while (left > 0) {
    // Chunks never reallocate once filled in part: ngtcp2 holds pointers into them.
    if (chunks.empty() || chunks.back().size() == chunks.back().capacity()) {
      if (!spare.empty()) {
        chunks.push_back(std::move(spare.back()));
        spare.pop_back();
      } else {
        chunks.emplace_back();
      }
      chunks.back().reserve(kChunkCapacity);
    }
    auto& ch = chunks.back();
    std::size_t take = std::min(left, ch.capacity() - ch.size());
    ch.insert(ch.end(), p, p + take);
    p += take;
    left -= take;
  }
  end += n;
  c->unacked_ += n;
  auto op = std::move(writer);
  writer.reset();
  if (!queued) {
    queued = true;
    c->sendq_.push_back(id_);
  }
  if (accepted) {
    // The caller runs the write pass itself and completes the writer after it.
    *accepted = std::pair(std::move(op), n);
    return;
  }
  c->schedule_write();
  op->complete(n);
}

std::expected<void, StreamError> QuicStream::finish() {
  auto c = conn_.lock();
  if (stopped_code) return std::unexpected(StreamError{StreamError::Kind::PeerStopped, *stopped_code, {}});
  if (!c || c->state_ != QuicConn::State::Established) return std::unexpected(conn_lost_ ? *conn_lost_ : lost(c ? c->cause_ : std::nullopt));
  if (fin_requested || send_done) return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
  fin_requested = true;
  if (!queued) {
    queued = true;
    c->sendq_.push_back(id_);
  }
  c->schedule_write();
  return {};
}

std::expected<void, StreamError> QuicStream::reset(std::uint64_t code) {
  auto c = conn_.lock();
  if (!c || c->state_ != QuicConn::State::Established) return std::unexpected(conn_lost_ ? *conn_lost_ : lost(c ? c->cause_ : std::nullopt));
  if (send_done || fin_acked) return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
  send_done = true;
  c->unacked_ -= std::min(end - acked, c->unacked_);
  if (!closed_in_quic) ngtcp2_conn_shutdown_stream_write(c->conn_, id_, code);
  settle_stop_waiters();
  c->wake_window_waiters();
  c->schedule_write();
  return {};
}

void QuicStream::release_send() {
  if (!has_send_) return;
  if (!fin_requested && !send_done) (void)finish();
}

void QuicStream::deliver_read() {
  if (!live(reader)) return;
  if (reset_code) {
    read_filled = 0;
    reader->complete(std::unexpected(StreamError{StreamError::Kind::PeerStopped, *reset_code, {}}));
    reader.reset();
    return;
  }
  if (rx_buffered > 0 || read_filled > 0) {
    std::size_t want = read_buf.size(), got = read_filled;
    const std::size_t from_rx_start = got;
    auto* out = reinterpret_cast<std::uint8_t*>(read_buf.data());
    while (got < want && !rx.empty()) {
      auto& front = rx.front();
      std::size_t take = std::min(want - got, front.size() - rx_front);
      std::memcpy(out + got, front.data() + rx_front, take);
      got += take;
      rx_front += take;
      if (rx_front == front.size()) {
        if (rx_spare.size() < kSpareChunks) {
          rx_spare.push_back(std::move(front));
          rx_spare.back().clear();
        }
        rx.pop_front();
        rx_front = 0;
      }
    }
    rx_buffered -= got - from_rx_start;
    rx_consumed += got;
    read_filled = 0;
    if (auto c = conn_.lock(); c && c->conn_ && c->state_ == QuicConn::State::Established) {
      if (!closed_in_quic) ngtcp2_conn_extend_max_stream_offset(c->conn_, id_, got);
      ngtcp2_conn_extend_max_offset(c->conn_, got);
      if (!c->awaiting_answer_) c->schedule_write();  // else the answer's pass carries the credit
    }
    auto op = std::move(reader);
    reader.reset();
    op->complete(got);
    return;
  }
  if (fin_received) {
    auto op = std::move(reader);
    reader.reset();
    op->complete(std::size_t{0});
    settle_remote_end();
    return;
  }
  auto c = conn_.lock();
  if (!c || c->state_ != QuicConn::State::Established) {
    reader->complete(std::unexpected(conn_lost_ ? *conn_lost_ : lost(c ? c->cause_ : std::nullopt)));
    reader.reset();
  }
}

void QuicStream::read(std::span<std::byte> buf, OpPtr<IoResult> op) {
  if (read_stopped) {
    op->complete(std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}}));
    return;
  }
  reader = std::move(op);
  read_buf = buf;
  read_filled = 0;
  deliver_read();
  // Reading again instead of answering: what the last receive asked for goes out now.
  if (auto c = conn_.lock(); c && c->awaiting_answer_ && !c->in_write_) c->write();
}

std::expected<void, StreamError> QuicStream::stop(std::uint64_t code) {
  if (read_stopped) return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
  read_stopped = true;
  auto c = conn_.lock();
  if (c && c->conn_ && c->state_ == QuicConn::State::Established && !closed_in_quic && !fin_received && !reset_code) {
    ngtcp2_conn_shutdown_stream_read(c->conn_, id_, code);
  }
  if (c && c->conn_ && c->state_ == QuicConn::State::Established && rx_buffered + read_filled > 0) {
    ngtcp2_conn_extend_max_offset(c->conn_, rx_buffered + read_filled);
  }
  read_filled = 0;
  rx.clear();
  rx_front = 0;
  rx_buffered = 0;
  if (live(reader)) {
    reader->complete(std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}}));
    reader.reset();
  }
  settle_remote_end();
  if (c) c->schedule_write();
  return {};
}

void QuicStream::release_recv() {
  if (!has_recv_) return;
  if (read_stopped) return;
  if (!((fin_received && rx_buffered == 0) || reset_code)) (void)stop(0);
  settle_remote_end();
  // Nothing more can happen on a finished remote unidirectional stream: forget it.
  if (remote_ && !ngtcp2_is_bidi_stream(id_)) {
    if (auto c = conn_.lock()) c->streams_.erase(id_);
  }
}

// ngtcp2 0.12 never reports a remote unidirectional stream as closed (it waits for an
// acknowledged FIN that such a stream never sends), so its slot in the peer's limit is given
// back here, once the stream is over for us: read to its end, reset by the peer, or stopped.
void QuicStream::settle_remote_end() {
  if (!remote_ || !accepted || ngtcp2_is_bidi_stream(id_)) return;
  if (!(fin_received && rx_buffered == 0) && !reset_code && !read_stopped) return;
  auto c = conn_.lock();
  if (!c || c->state_ != QuicConn::State::Established) return;
  c->give_back_stream_slot(*this);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public endpoint
// ---------------------------------------------------------------------------------------------

}  // namespace cv::net::detail
