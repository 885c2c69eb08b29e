#pragma once
// One QUIC connection on the net thread: its ngtcp2 and GnuTLS state, its streams and
// datagrams, its timer, and the write pass that turns all of it into packets.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/quic_endpoint.hpp"
#include "net/quic_packet_writer.hpp"
#include "net/quic_stream.hpp"
#include "net/stream_backend.hpp"
#include "net/transport.hpp"

namespace cv::net::detail {

class QuicConn final : public ConnBackend, public std::enable_shared_from_this<QuicConn> {
public:
  enum class State { Handshaking, Established, Closing, Draining, Closed };

  QuicConn(std::shared_ptr<EndpointCore> ep, bool server, TransportSettings ts);
  ~QuicConn() override;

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
  void trust() override;
  void keep_place() override { keeps_place_ = true; }

  // --- used by the endpoint ---
  std::expected<void, NetError> init_client(const ClientConfig& cfg, std::string_view sni, const ngtcp2_path& path);
  std::expected<void, NetError> init_server(const ServerConfig& cfg, const ngtcp2_pkt_hd& hd, const ngtcp2_path& path,
                                            const std::optional<ngtcp2_cid>& odcid, ngtcp2_duration handshake_timeout);
  // The connection ID the client chose for its first Initial, under which the endpoint found us.
  void add_cid_key(const CidKey& key) { cid_keys_.push_back(key); }
  void set_connect_op(OpPtr<std::expected<ConnPtr, NetError>> op) { connect_op_ = std::move(op); }
  void on_packet(const ngtcp2_path& path, const ngtcp2_pkt_info& pi, std::span<const std::uint8_t> data, ngtcp2_tstamp ts);
  // After a receive batch: write now, or wait briefly for the application's answer.
  void answer_or_write(ngtcp2_tstamp ts);
  void clear_dirty() { dirty_ = false; }
  // The socket is writable again: the held batch first, then a new pass.
  void resume_tx();
  void write();
  void schedule_write();
  State state() const { return state_; }
  bool is_server() const { return server_; }
  bool in_handshake() const { return state_ == State::Handshaking; }
  // The peer sent handshake data beyond its first flight: a client that only ever sends Initials
  // (as a flood does, even one that answers a Retry) never gets here.
  bool past_initial() const { return past_initial_; }
  // Order of admission among the endpoint's incoming connections (the oldest has the lowest).
  std::uint64_t admitted() const { return admitted_; }
  void set_admitted(std::uint64_t n) { admitted_ = n; }
  // Trusted (Connection::trust): out of the endpoint's places for unproved connections.
  bool trusted() const { return trusted_; }
  // Its peer has shown it takes part (Connection::keep_place).
  bool keeps_place() const { return keeps_place_; }
  // Still holding its peer to the ProvingLimits of its settings.
  bool proving() const { return ts_.until_trusted.has_value() && !trusted_; }
  // Refuses the connection as busy and drops its state at once, so its place is free now.
  void give_way();
  // The caller of connect() stopped waiting before the handshake completed: the state goes at
  // once (a handshake never completed leaves nothing to drain), so the place is free now.
  void abandon();
  // Ends the wait of a connection that is closing or draining, so its place is free now.
  void end_close();
  const asio::ip::udp::endpoint& remote() const { return info_.remote; }
  void add_stream_tables(EndpointCore::StreamTables& t) const;

  // --- used by the connection's streams ---
  bool established() const { return state_ == State::Established; }
  const std::optional<QuicConnectionError>& cause() const { return cause_; }
  bool in_write() const { return in_write_; }
  bool awaiting_answer() const { return awaiting_answer_; }
  // The send window: bytes written by the application and not yet acknowledged.
  std::uint64_t send_window() const { return ts_.send_window; }
  std::uint64_t unacked() const { return unacked_; }
  void charge_window(std::uint64_t n) { unacked_ += n; }
  void release_window(std::uint64_t n) { unacked_ -= std::min(n, unacked_); }
  void wait_for_window(std::weak_ptr<QuicStream> s) { window_waiters_.push_back(std::move(s)); }
  void wake_window_waiters();
  void queue_send(QuicStream& s);
  // A stream's priority changed: its place in the send queue follows.
  void reprioritize(const QuicStream& s);
  // The application read `n` bytes: the connection's credit, and the stream's when it is still open.
  void return_credit(std::int64_t sid, std::uint64_t n, bool stream_too);
  void shutdown_stream_write(std::int64_t sid, std::uint64_t code) { ngtcp2_conn_shutdown_stream_write(conn_, sid, code); }
  void shutdown_stream_read(std::int64_t sid, std::uint64_t code) { ngtcp2_conn_shutdown_stream_read(conn_, sid, code); }
  void give_back_stream_slot(QuicStream& s);

private:
  // Where the write pass's packets come from, in the packet writer's terms.
  class PacketSource;
  struct PacketSink;

  void open(OpPtr<std::expected<StreamPtr, NetError>> op, bool bidi);
  void settle_reads();
  void accept(OpPtr<std::expected<StreamPtr, NetError>> op, bool bidi);
  void serve_openers();
  void serve_acceptors();
  void handshake_done();
  void close_local_error(int liberr);
  void terminate(QuicConnectionError cause);  // drops all state at once (idle timeout, endpoint gone)
  void enter_closed_state(QuicConnectionError cause, State next);
  void fail_everything();
  void arm_timer();
  void update_pacing(ngtcp2_tstamp ts);
  void on_timer();
  void finish_close();
  void free_quic();
  bool send_batch(const std::uint8_t* data, std::size_t len, std::size_t seg, std::uint8_t ecn);
  void unregister_ids();
  NetError conn_error() const { return NetError::connection(cause_.value_or(QuicConnectionError{})); }
  NetError not_open_error() const;
  QuicConnectionError peer_close_cause();

  // ngtcp2 callbacks
  static QuicConn* self(void* ud) { return static_cast<QuicConn*>(ud); }
  static int cb_handshake_completed(ngtcp2_conn*, void* ud);
  static int cb_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset, const std::uint8_t* data,
                                 std::size_t len, void* ud);
  static int cb_handshake_confirmed(ngtcp2_conn*, void* ud);
  static int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void* ud, void*);
  static int cb_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud, void*);
  static int cb_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud);
  static int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud, void*);
  static int cb_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t final_size, std::uint64_t code, void* ud, void*);
  static int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*);
  static int cb_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* ud);
  static int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*);
  static int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud);
  static int cb_lost_datagram(ngtcp2_conn*, std::uint64_t, void* ud);
  static void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud);
  static int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn_; }

  ngtcp2_callbacks callbacks() const;
  void fill_params(ngtcp2_transport_params& p) const;
  void fill_settings(ngtcp2_settings& s) const;
  std::expected<void, NetError> attach_tls(const TlsConfig& tls, std::string_view sni);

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
  bool past_initial_ = false;
  std::uint64_t admitted_ = 0;
  bool trusted_ = false;
  bool keeps_place_ = false;
  // Slots of the peer's bidirectional stream limit not given back while proving: given with trust.
  std::uint64_t owed_bidi_slots_ = 0;
  // Credit read back but not yet handed to ngtcp2 (see return_credit), of the connection and by stream.
  std::uint64_t conn_credit_ = 0;
  std::unordered_map<std::int64_t, std::uint64_t> stream_credit_;
  bool released_ = false;
  bool write_scheduled_ = false;
  bool dirty_ = false;     // in the endpoint's list of connections to write after a receive batch
  bool in_write_ = false;  // inside write(): writers are given room, not another pass
  // Waiting for the application's answer to a receive (see answer_or_write); the next pass,
  // at the latest at answer_deadline_, sends the acknowledgement.
  bool awaiting_answer_ = false;
  bool just_established_ = false;  // the handshake completed since the last write pass
  ngtcp2_tstamp answer_deadline_ = 0;
  std::size_t received_since_write_ = 0;  // packets read since the last write pass
  OpPtr<std::expected<ConnPtr, NetError>> connect_op_;

  std::map<std::int64_t, std::shared_ptr<QuicStream>> streams_;
  // Streams with data to send, in the order they asked, each with its priority when it asked.
  struct Queued {
    std::int64_t sid;
    std::int32_t priority;
  };
  std::deque<Queued> sendq_;
  bool any_priority_ = false;  // a stream of this connection was given a priority other than 0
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
  PacketWriter tx_;
};

}  // namespace cv::net::detail
