#include "engine/incoming.hpp"

#include <mutex>
#include <shared_mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/admission.hpp"
#include "engine/handshake.hpp"
#include "engine/log.hpp"
#include "engine/ops.hpp"
#include "net/transport.hpp"

namespace cv::engine {

namespace {

bool alpn_is(const std::optional<std::vector<std::uint8_t>>& alpn, std::string_view want) {
  return alpn && std::string_view(reinterpret_cast<const char*>(alpn->data()), alpn->size()) == want;
}

void rejected(const net::NetError& err) { log().debug("incoming connection rejected: {}", err.display()); }

}  // namespace

void accept_connection(net::Connection conn, const PeerDirectory& peers, const EventSender& events) {
  const auto alpn = net::connection_alpn(conn);
  if (alpn_is(alpn, net::kAlpnPairing)) {
    events.send(EngineEvent(ev::Incoming{std::make_shared<IncomingConnection>(std::move(conn), std::nullopt)}));
    return;
  }
  if (!alpn_is(alpn, net::kAlpnSession)) {
    conn.close(1062, "unsupported alpn");
    rejected(net::NetError::protocol("unsupported ALPN"));
    return;
  }
  auto fp = net::peer_fingerprint(conn);
  if (!fp) {
    rejected(fp.error());
    return;
  }
  auto peer = peers.find_by_fingerprint(*fp);
  if (!peer) {
    conn.close(1027, "unknown peer");
    rejected(net::NetError::unknown_peer(net::hex_encode(*fp)));
    return;
  }
  events.send(EngineEvent(ev::Incoming{std::make_shared<IncomingConnection>(std::move(conn), std::move(*peer))}));
}

asio::awaitable<void> accept_session(ConnectedPeer peer, corvane::v1::Control local_hello, std::uint64_t session_id,
                                     SessionContext ctx) {
  const std::string peer_id = peer.peer.id;
  EventSender events = ctx.events;
  // The engine settles which of two sessions that come up together stays before this one is
  // answered, so that the partner never takes a session that the other replaces.
  AdmitHook admit = [events, peer_id, session_id] { return ask_admission(events, peer_id, session_id); };
  auto r = co_await session_handshake(std::move(peer), std::move(local_hello), session_id, std::move(ctx), kHelloLimit,
                                      std::move(admit));
  if (r) {
    events.send(EngineEvent(ev::SessionUp{std::move(*r)}));
    co_return;
  }
  admission_failed(events, session_id);
  log().debug("incoming session handshake failed: {}", r.error().display());
  if (r.error().kind == net::NetError::Kind::IncompatibleVersion) {
    events.send(EngineEvent(ev::ConnectFailed{r.error().display(), peer_id}));
  }
}

corvane::v1::Control take_local_hello(Engine& e) {
  local_features(e);
  corvane::v1::Control c;
  std::shared_lock lk(*e.local_hello_lock);
  *c.mutable_hello() = *e.local_hello;
  return c;
}

std::uint64_t next_session_id(Engine& e) { return e.session_ids->fetch_add(1); }

SessionContext session_context(const Engine& e) { return SessionContext{e.executor, e.events, e.clock}; }

void on_incoming(Engine& e, ev::Incoming&& in) {
  if (!in.connection) return;
  IncomingConnection& c = *in.connection;
  if (!c.peer) {
    if (e.hooks.pairing_incoming) {
      e.hooks.pairing_incoming(e, std::move(c.connection));
    } else {
      c.connection.close(1027, "not pairing");
    }
    return;
  }
  if (e.config.general.paused) {
    c.connection.close(0, "paused");
    return;
  }
  auto hello = take_local_hello(e);
  const auto id = next_session_id(e);
  asio::co_spawn(e.executor,
                 accept_session(ConnectedPeer{std::move(*c.peer), std::move(c.connection), false}, std::move(hello), id,
                                session_context(e)),
                 asio::detached);
}

}  // namespace cv::engine
