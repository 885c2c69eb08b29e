// The endpoint's core on the net thread: its socket, its connections by connection ID, the
// admission of new connections, and the queue of finished handshakes waiting for accept().
#include "net/quic_endpoint.hpp"

#include <asio/ip/v6_only.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>

#include "base/log.hpp"
#include "net/log.hpp"
#include "net/quic_common.hpp"
#include "net/quic_connection.hpp"
#include "net/socket.hpp"

namespace cv::net::detail {

namespace {

// A Retry token is good for this long: the client sends it back within one round trip.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
constexpr std::string_view kQuicTarget = "corvane_net::quic";

CidKey cid_key(const std::uint8_t* data, std::size_t len) { return CidKey(data, len); }
CidKey cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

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
  std::uint64_t cid_gen = 0;  // moves on with every change of by_cid
};

// The connection the last packet of a received datagram went to: the segments of one
// receive-offload datagram nearly always share it, so it is looked up once for all of them.
struct EndpointCore::Route {
  std::shared_ptr<QuicConn> conn;
  CidKey key;
  std::uint64_t gen = 0;
};

// An Initial that would start a connection, kept until the datagrams of the connections already
// there have been handled: the reply of a real client that arrived in the same receive moves its
// handshake on before a newcomer may take its place.
struct EndpointCore::NewInitial {
  std::vector<std::uint8_t> bytes;
  asio::ip::udp::endpoint local, remote;
  ngtcp2_pkt_info pi{};
};

EndpointCore::EndpointCore(std::shared_ptr<DatagramPort> sock, asio::ip::udp::endpoint local, std::optional<ServerConfig> server,
                           EndpointLimits limits)
    : port_(std::move(sock)), local_(local), server_(std::move(server)), limits_(limits), impl_(std::make_unique<Impl>()) {
  random_bytes(reset_secret_.data(), reset_secret_.size());
  random_bytes(token_secret_.data(), token_secret_.size());
  // Not zero-filled: a slot's pages are touched only once a datagram lands there.
  rxbuf_.reset(new std::uint8_t[kReceiveSlot * FallbackSocket::kMaxReceiveBatch]);
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::start() { arm_read(); }

std::size_t EndpointCore::connection_count() const { return impl_->conns.size(); }

EndpointCore::StreamTables EndpointCore::stream_tables() const {
  StreamTables t;
  for (auto& c : impl_->conns) c->add_stream_tables(t);
  return t;
}

void EndpointCore::arm_read() {
  if (!port_) return;
  auto s = port_;
  s->wait_readable([self = shared_from_this(), s] {
    if (s != self->port_) return;
    self->on_readable();
  });
}

void EndpointCore::on_readable() {
  // A bounded batch per pass, so that acknowledgements and our own data go out in between.
  std::array<RecvMeta, FallbackSocket::kMaxReceiveBatch> metas;
  const std::span<std::uint8_t> buf(rxbuf_.get(), kReceiveSlot * metas.size());
  for (std::size_t packets = 0; packets < 256 && port_;) {
    const std::size_t got = port_->try_recv_batch(buf, kReceiveSlot, metas);
    if (got == 0) break;
    const ngtcp2_tstamp ts = now_ts();  // one reading for the datagrams of one receive
    for (std::size_t i = 0; i < got && port_; ++i) {
      const RecvMeta& m = metas[i];
      if (silenced_ || m.len == 0) {
        ++packets;
        continue;
      }
      const std::uint8_t* slot = buf.data() + i * kReceiveSlot;
      const std::size_t seg = m.segment_size ? m.segment_size : m.len;
      // One path for the segments of a datagram: they share its addresses and ECN marking.
      asio::ip::udp::endpoint local = local_;
      if (m.dst_ip && local_.address().is_unspecified()) local = asio::ip::udp::endpoint(*m.dst_ip, local_.port());
      asio::ip::udp::endpoint remote = m.source;
      ngtcp2_path path{};
      path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
      path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
      path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data());
      path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
      ngtcp2_pkt_info pi{};
      pi.ecn = m.ecn;
      Route route;
      for (std::size_t off = 0; off < m.len && port_; off += seg, ++packets) {
        handle_datagram(std::span<const std::uint8_t>(slot + off, std::min(seg, m.len - off)), path, pi, ts, route,
                        &newcomers_);
      }
    }
    // A short batch emptied the socket: asking again would only come back empty. What arrives
    // from now on wakes the next wait.
    if (got < std::min(metas.size(), port_ ? port_->receive_batch() : 0)) break;
  }
  auto newcomers = std::move(newcomers_);
  newcomers_.clear();
  const ngtcp2_tstamp ts = now_ts();
  for (auto& n : newcomers) {
    if (!port_) break;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(n.local.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(n.local.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(n.remote.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(n.remote.size());
    Route route;
    handle_datagram(n.bytes, path, n.pi, ts, route, nullptr);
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
    c->clear_dirty();
    c->answer_or_write(ts);
  }
}

void EndpointCore::handle_datagram(std::span<const std::uint8_t> data, const ngtcp2_path& path, const ngtcp2_pkt_info& pi,
                                   ngtcp2_tstamp ts, Route& route, std::vector<NewInitial>* later) {
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLen);
  if (rv != 0) return;  // garbage, or a version we do not speak: dropped without an answer
  const CidKey key = cid_key(vc.dcid, vc.dcidlen);
  if (route.conn && route.gen == impl_->cid_gen && route.key == key) {
    route.conn->on_packet(path, pi, data, ts);
    return;
  }
  route.conn.reset();
  auto it = impl_->by_cid.find(key);
  if (it != impl_->by_cid.end()) {
    if (auto c = it->second.lock()) {
      route = Route{c, key, impl_->cid_gen};
      c->on_packet(path, pi, data, ts);
      return;
    }
    impl_->by_cid.erase(it);
    ++impl_->cid_gen;
  }
  if (!server_ || closed_) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL) return;  // 0-RTT is never accepted
  if (later) {
    NewInitial n;
    n.bytes.assign(data.begin(), data.end());
    std::memcpy(n.local.data(), path.local.addr, path.local.addrlen);
    std::memcpy(n.remote.data(), path.remote.addr, path.remote.addrlen);
    n.pi = pi;
    later->push_back(std::move(n));
    return;
  }
  std::optional<ngtcp2_cid> odcid;
  if (!admit(hd, path, ts, odcid)) return;
  auto conn = std::make_shared<QuicConn>(shared_from_this(), true, server_->transport);
  const auto hs_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(limits_.handshake_timeout).count());
  if (auto r = conn->init_server(*server_, hd, path, odcid, hs_timeout > 0 ? hs_timeout : UINT64_MAX); !r) {
    quic_log()->debug("incoming connection not created: {}", r.error().display());
    return;
  }
  conn->set_admitted(++admitted_);
  impl_->conns.insert(conn);
  CidKey first_dcid = cid_key(hd.dcid);
  impl_->by_cid[first_dcid] = conn;
  ++impl_->cid_gen;
  conn->add_cid_key(first_dcid);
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
  // Every connection of the set counts until it has finished closing, so a place comes back
  // however a connection ends and cannot leak.
  std::size_t handshaking = 0, from_source = 0, held_by_source = 0, incoming = 0, unproved = 0;
  for (auto& c : impl_->conns) {
    if (!c->is_server()) continue;
    ++incoming;
    unproved += !c->trusted();
    const bool same_source = c->remote().address() == remote.address();
    held_by_source += same_source;
    if (!c->in_handshake()) continue;
    ++handshaking;
    from_source += same_source;
  }
  Refusal met;
  met.source = remote.address();
  auto meet = [&](RefusalCause cause, bool hit, std::size_t held) {
    met.met[cause] = hit;
    met.held[cause] = held;
    return hit;
  };
  const bool source_handshakes = meet(kAddressHandshakes, from_source >= limits_.max_handshaking_per_source, from_source);
  const bool source_held = meet(kAddressConnections, held_by_source >= limits_.max_connections_per_source, held_by_source);
  const bool all_handshakes = meet(kHandshakes, handshaking >= limits_.max_handshaking, handshaking);
  const bool backlog_full =
      meet(kBacklog, handshaking + impl_->backlog.size() >= limits_.accept_backlog, handshaking + impl_->backlog.size());
  const bool unproved_full = meet(kUnprovedPlaces, unproved >= limits_.max_unproved, unproved);
  const bool incoming_full = meet(kIncomingPlaces, incoming >= limits_.max_connections, incoming);
  const bool source_full = source_handshakes || source_held;
  const bool handshakes_full = all_handshakes || backlog_full;
  const bool places_full = unproved_full || incoming_full;
  if (!odcid && (handshaking >= limits_.retry_threshold || places_full || handshakes_full || source_full)) {
    // Past the threshold a client first proves that it receives at its address; so does one
    // that may take another's place.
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
  if (!source_full && !handshakes_full && !places_full) return true;
  std::shared_ptr<QuicConn> stale;
  if (odcid && (source_full || all_handshakes)) {
    // A client that proved its address takes the place of the oldest connection that has not
    // shown it takes part: of its own address when that address holds its share (devices behind
    // one address, a stranger among them, must not keep the others out), and a handshake that
    // never got past its first flight when handshakes are the limit (a flood from addresses the
    // sender really has, answering every Retry and nothing more, would otherwise hold every place
    // until its deadline and keep a real peer out; a real client moves on within one round trip,
    // long before the newcomers reach it).
    stale = oldest_without_guess(remote.address(), source_full, source_handshakes || all_handshakes, backlog_full);
  } else if (odcid) {
    // The place of a connection that has not shown it takes part, by fair share (a handshake
    // that has not got past its first flight among them, held by its address like the rest, so
    // that a real client's own handshake is not taken by the next stranger); only one still
    // waiting for accept() frees room in the backlog.
    stale = place_to_take(remote.address(), backlog_full);
  }
  if (!stale) {
    refuse(hd, path, NGTCP2_CONNECTION_REFUSED, "busy");
    note_refusal(met);
    return false;
  }
  quic_log()->debug("incoming connection from {} takes the place of one from {}", remote.address().to_string(),
                    stale->remote().address().to_string());
  stale->give_way();
  return true;
}

std::shared_ptr<QuicConn> EndpointCore::oldest_without_guess(const asio::ip::address& newcomer, bool own_address,
                                                            bool handshake_only, bool waiting_only) const {
  std::shared_ptr<QuicConn> oldest;
  for (auto& c : impl_->conns) {
    if (!c->is_server() || c->trusted() || c->keeps_place()) continue;
    if (own_address && c->remote().address() != newcomer) continue;
    if (c->in_handshake()) {
      // A handshake that got past its first flight is a client in the middle of it.
      if (c->past_initial()) continue;
    } else if (handshake_only) {
      continue;
    } else if (waiting_only && std::find(impl_->backlog.begin(), impl_->backlog.end(), c) == impl_->backlog.end()) {
      continue;
    }
    if (!oldest || c->admitted() < oldest->admitted()) oldest = c;
  }
  return oldest;
}

std::shared_ptr<QuicConn> EndpointCore::place_to_take(const asio::ip::address& newcomer, bool waiting_only) const {
  // Unproved places by source address; few addresses, so a flat list.
  std::vector<std::pair<asio::ip::address, std::size_t>> held;
  auto count = [&](const asio::ip::address& a) -> std::size_t& {
    for (auto& [addr, n] : held)
      if (addr == a) return n;
    return held.emplace_back(a, 0).second;
  };
  for (auto& c : impl_->conns)
    if (c->is_server() && !c->trusted()) ++count(c->remote().address());
  const std::size_t own = count(newcomer);
  std::shared_ptr<QuicConn> best;
  std::size_t best_held = 0;
  for (auto& c : impl_->conns) {
    if (!c->is_server() || c->trusted() || c->keeps_place()) continue;
    // A handshake that got past its first flight is a client in the middle of it.
    if (c->in_handshake() && c->past_initial()) continue;
    if (waiting_only && !c->in_handshake() && std::find(impl_->backlog.begin(), impl_->backlog.end(), c) == impl_->backlog.end())
      continue;
    const std::size_t n = count(c->remote().address());
    if (!best || n > best_held || (n == best_held && c->admitted() < best->admitted())) {
      best = c;
      best_held = n;
    }
  }
  // The newcomer's address will hold one more: taking from an address that would then hold
  // fewer than it only moves the shortage around.
  if (!best || best_held < own + 2) return nullptr;
  return best;
}

namespace {

// The limits of EndpointLimits as the warnings name them, in RefusalCause order.
constexpr std::array<std::string_view, 6> kCauseNames = {
    "handshakes from one address", "connections from one address", "handshakes under way",
    "handshakes and connections waiting to be accepted", "places for unproved connections", "places for incoming connections"};

}  // namespace

void EndpointCore::note_refusal(const Refusal& r) {
  static_assert(kCauseNames.size() == kRefusalCauses);
  std::string first;
  for (std::size_t i = 0; i < kRefusalCauses; ++i) {
    if (!r.met[i]) continue;
    ++refused_by_cause_[i];
    held_at_refusal_[i] = r.held[i];
    if (i == kAddressHandshakes || i == kAddressConnections) refused_source_[i] = r.source;
    if (first.empty()) first = fmt::format("{}: {} taken", kCauseNames[i], r.held[i]);
  }
  if (auto n = refusals_.note(std::chrono::steady_clock::now())) {
    warn_refusals("incoming connections refused, endpoint full; more in this burst are only counted", *n);
  } else {
    quic_log()->debug("incoming connection from {} refused: {}", r.source.to_string(), first);
  }
  watch_burst_end();
}

void EndpointCore::warn_refusals(std::string_view what, std::uint64_t refused) {
  // Every limit the refusals since the last warning met, with how often: one refusal can meet
  // several, and the first of a burst need not be the one that goes on.
  const std::array<std::size_t, kRefusalCauses> limit = {
      limits_.max_handshaking_per_source, limits_.max_connections_per_source, limits_.max_handshaking,
      limits_.accept_backlog,             limits_.max_unproved,               limits_.max_connections};
  std::string causes;
  for (std::size_t i = 0; i < kRefusalCauses; ++i) {
    if (refused_by_cause_[i] == 0) continue;
    if (!causes.empty()) causes += "; ";
    causes += fmt::format("{} ({} of {}", kCauseNames[i], held_at_refusal_[i], limit[i]);
    if (i == kAddressHandshakes || i == kAddressConnections) causes += ", last from " + refused_source_[i].to_string();
    causes += fmt::format("): {}", refused_by_cause_[i]);
  }
  refused_by_cause_ = {};
  CV_LOG_WARN(kQuicTarget, what, "causes", causes, "refused_since_last_warning", refused);
}

void EndpointCore::watch_burst_end() {
  if (burst_timer_ || closed_) return;
  auto at = refusals_.ends_at();
  if (!at) return;
  burst_timer_ = std::make_unique<asio::steady_timer>(net_context(), *at);
  burst_timer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
    self->burst_timer_.reset();
    if (ec) return;
    if (auto n = self->refusals_.end(std::chrono::steady_clock::now())) {
      self->warn_refusals("incoming connections refused, endpoint full; the burst has ended", *n);
      return;
    }
    self->watch_burst_end();  // refused again meanwhile: the burst goes on
  });
}

void EndpointCore::refuse(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, std::uint64_t code, std::string_view reason) {
  std::array<std::uint8_t, kMaxPacket> pkt{};
  auto n = ngtcp2_crypto_write_connection_close(pkt.data(), pkt.size(), hd.version, &hd.scid, &hd.dcid, code,
                                                reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  if (n > 0) send_stateless(pkt.data(), static_cast<std::size_t>(n), path);
}

void EndpointCore::send_stateless(const std::uint8_t* data, std::size_t len, const ngtcp2_path& path) {
  // Smaller than the Initial it answers, so it amplifies nothing; lost when the socket is full.
  if (silenced_ || !port_) return;
  Transmit t;
  std::memcpy(t.destination.data(), path.remote.addr, path.remote.addrlen);
  asio::ip::udp::endpoint local;
  std::memcpy(local.data(), path.local.addr, path.local.addrlen);
  if (!local.address().is_unspecified()) t.src_ip = local.address();
  t.contents = std::span<const std::uint8_t>(data, len);
  (void)port_->try_send(t);
}

void EndpointCore::register_cid(const CidKey& key, const std::shared_ptr<void>& conn) {
  impl_->by_cid[key] = std::static_pointer_cast<QuicConn>(conn);
  ++impl_->cid_gen;
}
void EndpointCore::unregister_cid(const CidKey& key) {
  impl_->by_cid.erase(key);
  ++impl_->cid_gen;
}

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

std::weak_ptr<QuicConn> EndpointCore::connect(asio::ip::udp::endpoint remote, ClientConfig cfg, std::string sni,
                                              OpPtr<std::expected<ConnPtr, NetError>> op) {
  using R = std::expected<ConnPtr, NetError>;
  if (closed_ || !port_) {
    op->complete(R(std::unexpected(NetError::connect({"endpoint stopping"}))));
    return {};
  }
  if (remote.address().is_v6() != local_.address().is_v6() || remote.port() == 0 || remote.address().is_unspecified()) {
    op->complete(R(std::unexpected(NetError::connect({"invalid remote address"}))));
    return {};
  }
  // Our own dials have places of their own: incoming connections, a stranger's included, never
  // take them. One of ours that is only closing gives its place to a new one: its wait for the
  // peer's late packets is a courtesy.
  std::size_t outgoing = 0;
  std::shared_ptr<QuicConn> closing;
  for (auto& c : impl_->conns) {
    if (c->is_server()) continue;
    ++outgoing;
    if (!closing && (c->state() == QuicConn::State::Closing || c->state() == QuicConn::State::Draining)) closing = c;
  }
  if (outgoing >= limits_.max_outgoing && closing) {
    closing->end_close();
    --outgoing;
  }
  if (outgoing >= limits_.max_outgoing) {
    op->complete(R(std::unexpected(NetError::connect({fmt::format("endpoint full: all {} places for outgoing connections taken", limits_.max_outgoing)}))));
    return {};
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
      return {};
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
    return {};
  }
  conn->set_connect_op(std::move(op));
  impl_->conns.insert(conn);
  conn->write();
  return conn;
}

void EndpointCore::abandon(const std::weak_ptr<QuicConn>& conn) {
  if (auto c = conn.lock()) c->abandon();
}

bool EndpointCore::send(const std::uint8_t* data, std::size_t len, std::size_t seg, std::uint8_t ecn, const ngtcp2_path& path,
                        const std::shared_ptr<void>& conn) {
  if (silenced_) return true;
  if (!port_) return true;  // between sockets while rebinding: the packet is lost, QUIC resends
  Transmit t;
  std::memcpy(t.destination.data(), path.remote.addr, path.remote.addrlen);
  asio::ip::udp::endpoint local;
  std::memcpy(local.data(), path.local.addr, path.local.addrlen);
  if (!local.address().is_unspecified()) t.src_ip = local.address();
  t.ecn = ecn;
  t.contents = std::span<const std::uint8_t>(data, len);
  if (seg < len) t.segment_size = seg;
  if (port_->try_send(t) == SendOutcome::Sent) return true;
  impl_->want_write.push_back(std::static_pointer_cast<QuicConn>(conn));
  if (!impl_->write_wait_armed) {
    impl_->write_wait_armed = true;
    port_->wait_writable([self = shared_from_this()] {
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
    if (c->in_handshake() && c->is_server()) c->close(0, "");
  }
  maybe_shut_down();
}

void EndpointCore::maybe_shut_down() {
  if (!handle_dropped_ || !impl_->conns.empty()) return;
  if (port_) {
    port_->close();
    port_.reset();
  }
  retry_timer_.reset();
  burst_timer_.reset();
}

void EndpointCore::rebind(OpPtr<std::expected<void, NetError>> op) {
  using R = std::expected<void, NetError>;
  if (!port_ && !rebinding_) {
    op->complete(R(std::unexpected(NetError::io(IoError::of(IoError::Kind::Other, "endpoint is closed")))));
    return;
  }
  if (port_) {
    port_->close();
    port_.reset();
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
    port_ = socket_port(*s);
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

namespace {

class SocketPort final : public DatagramPort {
public:
  explicit SocketPort(std::shared_ptr<FallbackSocket> s) : s_(std::move(s)) {}
  SendOutcome try_send(const Transmit& t) override { return s_->try_send(t); }
  std::size_t try_recv_batch(std::span<std::uint8_t> buf, std::size_t slot_size, std::span<RecvMeta> metas) override {
    return s_->try_recv_batch(buf, slot_size, metas);
  }
  std::size_t receive_batch() const override { return FallbackSocket::kReceiveBatch; }
  void wait_readable(std::function<void()> h) override {
    s_->io().async_wait(asio::ip::udp::socket::wait_read, [h = std::move(h)](const asio::error_code& ec) {
      if (!ec) h();
    });
  }
  void wait_writable(std::function<void()> h) override {
    s_->io().async_wait(asio::ip::udp::socket::wait_write, [h = std::move(h)](const asio::error_code&) { h(); });
  }
  void close() override {
    asio::error_code ec;
    s_->io().close(ec);
  }

private:
  std::shared_ptr<FallbackSocket> s_;
};

}  // namespace

std::shared_ptr<DatagramPort> socket_port(std::shared_ptr<FallbackSocket> socket) {
  return std::make_shared<SocketPort>(std::move(socket));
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

}  // namespace cv::net::detail
