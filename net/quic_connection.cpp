#include "net/quic_connection.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "net/log.hpp"
#include "net/quic_common.hpp"
#include "net/socket.hpp"
#include "net/tls.hpp"

namespace cv::net::detail {

namespace {

constexpr std::size_t kPacketsPerWrite = 512;
// The smallest QUIC packet carries a 1-RTT header (up to 1+20+4 bytes), the AEAD tag (16) and
// the DATAGRAM frame header (3): what is left of 1200 bytes always fits on any path.
constexpr std::size_t kDatagramPayloadLimit = 1200 - 44;
// One segmented send carries at most a 64 KiB UDP datagram (less the headers).
constexpr std::size_t kMaxBatchBytes = 65000;
// After a receive that only handed data to a waiting reader, the acknowledgement waits this long
// (well inside the advertised maximum ACK delay) for the application's answer to ride on.
constexpr ngtcp2_duration kAnswerWait = 2 * NGTCP2_MILLISECONDS;
// More packets than this since the last pass are a bulk transfer, not a message: its sender
// waits for the acknowledgement to go on, so the acknowledgement goes at once.
constexpr std::size_t kAnswerPackets = 1;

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

}  // namespace

struct QuicConn::PacketSink {
  QuicConn* c;
  bool send(const std::uint8_t* data, std::size_t len, std::size_t seg, std::uint8_t ecn) {
    return c->send_batch(data, len, seg, ecn);
  }
};

QuicConn::QuicConn(std::shared_ptr<EndpointCore> ep, bool server, TransportSettings ts)
    : ep_(std::move(ep)), server_(server), ts_(ts), timer_(net_context()) {}

QuicConn::~QuicConn() { free_quic(); }

void QuicConn::add_stream_tables(EndpointCore::StreamTables& t) const {
  t.streams += streams_.size();
  t.send_queue += sendq_.size();
  t.unaccepted += in_bidi_.size() + in_uni_.size();
  t.window_waiters += window_waiters_.size();
  t.waiting_ops += acc_bidi_.size() + acc_uni_.size() + open_bidi_.size() + open_uni_.size();
  if (conn_) t.uni_streams_allowed += ngtcp2_conn_get_max_local_streams_uni(conn_);
}

void QuicConn::cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int QuicConn::cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  self(ud)->reset_received_ = true;
  return 0;
}

void QuicConn::queue_send(QuicStream& s) {
  if (s.queued()) return;
  s.set_queued(true);
  sendq_.push_back({s.sid(), s.priority()});
}

void QuicConn::reprioritize(const QuicStream& s) {
  if (s.priority() != 0) any_priority_ = true;
  if (!s.queued()) return;
  for (auto& q : sendq_)
    if (q.sid == s.sid()) q.priority = s.priority();
}

void QuicConn::return_credit(std::int64_t sid, std::uint64_t n, bool stream_too) {
  if (!(ts_.until_trusted && trusted_)) {
    if (stream_too) ngtcp2_conn_extend_max_stream_offset(conn_, sid, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    return;
  }
  // ngtcp2 sends a MAX_DATA (MAX_STREAM_DATA) frame once the credit it holds unsent exceeds half
  // the initial window: of a connection that began proving that is half a few KiB, and every
  // acknowledgement of a bulk transfer would carry one and ask to be acknowledged itself. The
  // credit goes to ngtcp2 in halves of the full window instead, as from a connection that never
  // had to prove anything.
  if (stream_too && ngtcp2_is_bidi_stream(sid) && ((sid & 1) == 0) == server_) {
    auto& pending = stream_credit_[sid];
    pending += n;
    if (pending >= ts_.stream_receive_window / 2) {
      ngtcp2_conn_extend_max_stream_offset(conn_, sid, pending);
      pending = 0;
    }
  } else if (stream_too) {
    ngtcp2_conn_extend_max_stream_offset(conn_, sid, n);
  }
  conn_credit_ += n;
  if (conn_credit_ >= ts_.receive_window / 2) {
    ngtcp2_conn_extend_max_offset(conn_, conn_credit_);
    conn_credit_ = 0;
  }
}

ngtcp2_callbacks QuicConn::callbacks() const {
  ngtcp2_callbacks cb{};
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.handshake_confirmed = cb_handshake_confirmed;
  }
  cb.recv_crypto_data = cb_recv_crypto_data;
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
  if (const auto& limits = ts_.until_trusted) {
    // The peer is held to these until trusted, when credit and stream slots are added up to the
    // settings above (see trust()). The windows of our own streams and of unidirectional ones
    // stay: the peer sends on ours only once we open them (after trust), and it may open
    // unidirectional ones only after trust, which then need no extension before their first data.
    p.initial_max_data = std::min(ts_.receive_window, limits->receive_window);
    p.initial_max_stream_data_bidi_remote = std::min(ts_.stream_receive_window, limits->stream_receive_window);
    p.initial_max_streams_bidi = std::min(ts_.max_bidi_streams, limits->max_bidi_streams);
    p.initial_max_streams_uni = 0;
  }
  p.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(ts_.idle_timeout).count());
  p.max_datagram_frame_size = ts_.datagram_receive_buffer > 0 ? 65535 : 0;
}

void QuicConn::fill_settings(ngtcp2_settings& s) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // See answer_or_write: the acknowledgement is due with the next packet we send.
  s.ack_thresh = 1;
  // No window auto-tuning: credit is only what the application read and what trust() adds, so
  // the windows never grow past the settings (nor past the proving limits before trust).
  s.max_window = 0;
  s.max_stream_window = 0;
}

void QuicConn::trust() {
  if (trusted_) return;
  const bool was_proving = proving();
  trusted_ = true;
  if (!was_proving || !conn_ || (state_ != State::Handshaking && state_ != State::Established)) return;
  const auto& limits = *ts_.until_trusted;
  const auto* local = ngtcp2_conn_get_local_transport_params(conn_);
  if (ts_.receive_window > local->initial_max_data) ngtcp2_conn_extend_max_offset(conn_, ts_.receive_window - local->initial_max_data);
  const std::uint64_t stream_more = ts_.stream_receive_window - std::min(ts_.stream_receive_window, local->initial_max_stream_data_bidi_remote);
  for (auto& [sid, st] : streams_) {
    if (st->remote() && ngtcp2_is_bidi_stream(sid) && stream_more > 0) (void)ngtcp2_conn_extend_max_stream_offset(conn_, sid, stream_more);
  }
  const std::uint64_t bidi_more = ts_.max_bidi_streams - std::min(ts_.max_bidi_streams, limits.max_bidi_streams) + owed_bidi_slots_;
  owed_bidi_slots_ = 0;
  if (bidi_more > 0) ngtcp2_conn_extend_max_streams_bidi(conn_, bidi_more);
  if (ts_.max_uni_streams > 0) ngtcp2_conn_extend_max_streams_uni(conn_, ts_.max_uni_streams);
  // The new credit and stream limits ride on the next packet of the session's start, which
  // follows within microseconds, at the latest kAnswerWait from now: a pass of their own would
  // also acknowledge the peer's packets of the moment at once, showing it a round trip that none
  // of its data sees (see answer_or_write).
  if (state_ != State::Established || write_scheduled_ || in_write_) {
    schedule_write();
  } else if (!awaiting_answer_) {
    awaiting_answer_ = true;
    answer_deadline_ = now_ts() + kAnswerWait;
    arm_timer();
  }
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
  auto key = CidKey(scid.data, scid.datalen);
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
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_->reset_secret().data(), ep_->reset_secret().size(),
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
  auto key = CidKey(scid.data, scid.datalen);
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
    ++received_since_write_;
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

void QuicConn::give_way() {
  if (state_ == State::Closed || in_library_ > 0) return;
  // As the endpoint refuses an Initial it keeps no state for: the client reads the same refusal.
  static constexpr std::string_view kReason = "busy";
  if (state_ == State::Handshaking || state_ == State::Established) {
    ngtcp2_connection_close_error cc{};
    ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_CONNECTION_REFUSED,
                                                      reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size());
    std::array<std::uint8_t, kMaxPacket> pkt{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, pkt.data(), pkt.size(), &cc, now_ts());
    if (n > 0) send_batch(pkt.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n), 0);
  }
  terminate(QuicConnectionError{QuicConnectionError::Kind::TransportError, NGTCP2_CONNECTION_REFUSED, std::string(kReason)});
}

void QuicConn::abandon() {
  if (server_ || state_ != State::Handshaking || !live(connect_op_) || in_library_ > 0) return;
  connect_op_.reset();  // the caller's cancellation completes it
  terminate(QuicConnectionError{QuicConnectionError::Kind::LocallyClosed, 0, "given up"});
}

void QuicConn::end_close() {
  if (state_ == State::Closing || state_ == State::Draining) finish_close();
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
  just_established_ = true;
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

int QuicConn::cb_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                                  const std::uint8_t* data, std::size_t len, void* ud) {
  if (level != NGTCP2_CRYPTO_LEVEL_INITIAL) self(ud)->past_initial_ = true;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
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
  PacketSink sink{this};
  if (!tx_.resend_held(sink)) return;
  write();
}

void QuicConn::settle_reads() {
  auto ready = std::move(rx_ready_);
  rx_ready_.clear();
  for (auto& s : ready) {
    s->clear_ready();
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
// make the other side acknowledge at once too. A receive of several packets is bulk data whose
// sender waits for the acknowledgement (its congestion window is full): that one goes at once.
// A receive of control frames alone (credit, stream limits, a ping) waits the same way for
// whatever we send next: acknowledged at once while data waits for its answer, such a packet shows
// its sender a round trip that its data never sees, and ngtcp2's Cubic holds the congestion window
// to a few times the delivery rate over the smallest round trip seen. (A session's first packet
// after trust, its new credit and stream limits, held the bulk transfers of a session that began
// proving to half the rate of one that never had to.)
void QuicConn::answer_or_write(ngtcp2_tstamp ts) {
  // The receive that completed the handshake is answered at once: the server's answer confirms
  // it to the client, which waits for that before it uses the connection.
  if (state_ != State::Established || just_established_ || !sendq_.empty() || !dg_out_.empty() || tx_.holding() ||
      write_scheduled_ || received_since_write_ > kAnswerPackets) {
    write();
    return;
  }
  // A reader that keeps waiting for more (a read that fills its whole buffer) will not answer.
  bool reader_served = rx_ready_.empty();
  for (auto& st : rx_ready_) reader_served |= st->reader_served();
  if (!reader_served) {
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
      auto s = std::make_shared<QuicStream>(weak_from_this(), sid, false, true, bidi, ts_.send_window);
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
      s->mark_accepted();
      if (s->closed_in_quic()) give_back_stream_slot(*s);
      op->complete(StreamPtr(s));
    }
  }
}

void QuicConn::give_back_stream_slot(QuicStream& s) {
  if (!conn_ || !s.take_limit_slot()) return;
  if (proving()) {
    // A peer that has not proved itself gets one stream, however it ends; trust gives it back.
    if (ngtcp2_is_bidi_stream(s.sid())) ++owed_bidi_slots_;
    return;
  }
  if (ngtcp2_is_bidi_stream(s.sid())) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
  schedule_write();
}

int QuicConn::cb_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud) {
  auto* c = self(ud);
  const bool bidi = ngtcp2_is_bidi_stream(sid);
  auto s = std::make_shared<QuicStream>(c->weak_from_this(), sid, true, bidi, true, c->ts_.send_window);
  c->streams_[sid] = s;
  if (bidi && c->trusted_ && c->ts_.until_trusted && c->conn_) {
    // The peer still knows the window it was told before trust: extend it as trust() did for
    // the streams open then.
    const auto* local = ngtcp2_conn_get_local_transport_params(c->conn_);
    if (c->ts_.stream_receive_window > local->initial_max_stream_data_bidi_remote) {
      (void)ngtcp2_conn_extend_max_stream_offset(c->conn_, sid,
                                                 c->ts_.stream_receive_window - local->initial_max_stream_data_bidi_remote);
    }
  }
  (bidi ? c->in_bidi_ : c->in_uni_).push_back(s);
  c->serve_acceptors();
  return 0;
}



int QuicConn::cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t offset,
                                  const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* c = self(ud);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end() || it->second->discards_input()) {
    // Nobody will read this: return the credit at once, unless the peer is still to prove
    // itself; a stranger's data that nobody reads uses up what it was granted.
    if (!c->proving()) c->return_credit(sid, len, true);
    return 0;
  }
  if (it->second->on_data(offset, std::span(data, len), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0)) {
    c->rx_ready_.push_back(it->second);
  }
  return 0;
}

int QuicConn::cb_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto* c = self(ud);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end()) return 0;
  c->release_window(it->second->on_acked(offset, len));
  c->wake_window_waiters();
  return 0;
}

int QuicConn::cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  c->stream_credit_.erase(sid);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  c->streams_.erase(it);
  c->release_window(s->on_closed(flags, code));
  s->settle_stop_waiters();
  s->deliver_read();
  if (s->writer_waiting()) s->try_write();
  c->wake_window_waiters();
  if (s->remote() && s->accepted()) c->give_back_stream_slot(*s);
  return 0;
}

int QuicConn::cb_stream_reset(ngtcp2_conn* conn, std::int64_t sid, std::uint64_t final_size, std::uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end()) return 0;
  auto& s = *it->second;
  auto unread = s.on_reset(final_size, code);
  if (!unread) return 0;
  if (!c->proving()) ngtcp2_conn_extend_max_offset(conn, *unread);
  s.deliver_read();
  return 0;
}

int QuicConn::cb_stream_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  auto released = s->on_stop_sending(code);
  if (!released) return 0;
  c->release_window(*released);
  s->settle_stop_waiters();
  if (s->writer_waiting()) s->try_write();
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
  if (it->second->on_unblocked()) c->queue_send(*it->second);
  return 0;
}

int QuicConn::cb_lost_datagram(ngtcp2_conn*, std::uint64_t, void* ud) {
  self(ud)->info_.datagrams_lost.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int QuicConn::cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  auto* c = self(ud);
  if (c->proving()) return 0;  // nobody reads datagrams before trust; none is kept for a stranger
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
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep_->reset_secret().data(), c->ep_->reset_secret().size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto key = CidKey(cid->data, cid->datalen);
  c->cid_keys_.push_back(key);
  c->ep_->register_cid(key, c->shared_from_this());
  return 0;
}

int QuicConn::cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self(ud);
  auto key = CidKey(cid->data, cid->datalen);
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


// --- the write pass ---

// Datagrams first, then the streams in turn; each call writes one packet (or says there is none).
class QuicConn::PacketSource {
public:
  PacketSource(QuicConn& c, ngtcp2_tstamp ts, std::vector<std::shared_ptr<QuicStream>>& refill)
      : c_(c), ts_(ts), refill_(refill) {}

  bool pending() const { return !c_.sendq_.empty() || !c_.dg_out_.empty(); }

  ngtcp2_ssize next(std::uint8_t* dest, std::size_t cap, std::uint8_t& ecn) {
    for (;;) {
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n = 0;
      if (!c_.dg_out_.empty() && c_.state_ == State::Established) {
        auto& d = c_.dg_out_.front();
        ngtcp2_vec v{d.data(), d.size()};
        int accepted = 0;
        ++c_.in_library_;
        n = ngtcp2_conn_writev_datagram(c_.conn_, nullptr, &pi, dest, cap, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1,
                                        ts_);
        --c_.in_library_;
        if (accepted) c_.info_.datagrams_sent.fetch_add(1, std::memory_order_relaxed);
        if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT) {
          c_.dg_out_bytes_ -= d.size();
          c_.dg_out_.pop_front();
        }
        if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
        if (n == NGTCP2_ERR_INVALID_STATE) {
          c_.dg_out_.clear();
          c_.dg_out_bytes_ = 0;
          continue;
        }
      } else {
        std::shared_ptr<QuicStream> st = next_stream();
        std::size_t vcnt = 0;
        std::int64_t sid = -1;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        SendBuffer::Gathered offered;
        if (st) {
          sid = st->sid();
          flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
          offered = st->gather(vecs_);
          vcnt = offered.count;
          if (offered.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        ++c_.in_library_;
        n = ngtcp2_conn_writev_stream(c_.conn_, nullptr, &pi, dest, cap, &ndatalen, flags, sid, vecs_.data(), vcnt, ts_);
        --c_.in_library_;
        if (st) {
          if (ndatalen >= 0) {
            st->mark_sent(static_cast<std::uint64_t>(ndatalen), offered);
            if (st->wants_refill() && std::find(refill_.begin(), refill_.end(), st) == refill_.end()) refill_.push_back(st);
          }
          if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            st->set_flow_blocked();
            continue;
          }
          if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            // The peer stopped the stream; its code arrives with the stream's close.
            st->set_peer_stop_seen();
            continue;
          }
          if (st->has_unsent()) c_.queue_send(*st);
        }
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
      }
      ecn = pi.ecn;
      return n;
    }
  }

private:
  // The first queued stream of the highest priority: streams of one priority take turns, as
  // each goes to the back of the queue after its packet.
  std::shared_ptr<QuicStream> next_stream() {
    auto& q = c_.sendq_;
    while (!q.empty()) {
      auto at = q.begin();
      if (c_.any_priority_) {
        for (auto i = q.begin(); i != q.end(); ++i)
          if (i->priority > at->priority) at = i;
      }
      const auto id = at->sid;
      q.erase(at);
      auto it = c_.streams_.find(id);
      if (it == c_.streams_.end()) continue;
      it->second->set_queued(false);
      if (it->second->sendable()) return it->second;
    }
    return nullptr;
  }

  QuicConn& c_;
  ngtcp2_tstamp ts_;
  std::vector<std::shared_ptr<QuicStream>>& refill_;
  std::array<ngtcp2_vec, 16> vecs_;
};

void QuicConn::write() {
  // Readers first: their completions return flow-control credit that can go out in this pass.
  settle_reads();
  if (state_ != State::Handshaking && state_ != State::Established) return;
  if (tx_.holding()) return;  // waiting for the socket to take the previous batch
  write_scheduled_ = false;
  awaiting_answer_ = false;
  just_established_ = false;
  received_since_write_ = 0;
  in_write_ = true;
  struct InWrite {
    bool& flag;
    ~InWrite() { flag = false; }
  } in_write_guard{in_write_};
  // Packets are as large as the path allows (shaped to 1200 until probing finds more); a batch
  // for segmentation offload only ends early at a shorter packet, so every full one must be this size.
  PacketShape shape;
  shape.max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Path MTU probes are larger than the path's size so far.
  shape.max_pkt = std::max(shape.max_udp, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  shape.max_segs = std::max<std::size_t>(1, std::min(FallbackSocket::max_transmit_segments(), kMaxBatchBytes / shape.max_udp));
  shape.packet_limit = kPacketsPerWrite;
  const auto ts = now_ts();
  // Writers waiting for their stream's unsent data to go out; given room after this pass.
  std::vector<std::shared_ptr<QuicStream>> refill;
  struct Refill {
    std::vector<std::shared_ptr<QuicStream>>& v;
    ~Refill() {
      for (auto& s : v) s->try_write();
    }
  } refill_after{refill};
  PacketSource source(*this, ts, refill);
  PacketSink sink{this};
  const auto r = tx_.run(shape, source, sink);
  if (r.stop == PacketWriter::Stop::Error) {
    if (r.error == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      terminate(QuicConnectionError{QuicConnectionError::Kind::TimedOut, 0, {}});
    } else {
      close_local_error(static_cast<int>(r.error));
    }
    return;
  }
  if (r.charge_pacing) update_pacing(ts);
  if (r.stop == PacketWriter::Stop::Blocked) {
    arm_timer();
    return;
  }
  if (r.stop == PacketWriter::Stop::Limit) schedule_write();  // let received packets in between
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn_, &st);
  info_.smoothed_rtt_us.store(st.smoothed_rtt / 1000, std::memory_order_relaxed);
  arm_timer();
}

}  // namespace cv::net::detail
