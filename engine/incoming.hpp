#pragma once
// Incoming connections: the ALPN decides the route, a session connection must come from a
// paired device (its certificate fingerprint is stored), and the result reaches the engine as
// an Incoming event. Also the engine's answer to that event and the accepting handshake task.
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "engine/engine.hpp"
#include "engine/session_handle.hpp"

namespace cv::engine {

// A session connection from a paired device carries that device's record; a pairing
// connection carries none.
struct IncomingConnection {
  net::Connection connection;
  std::optional<PeerInfo> peer;
};

// Routes one accepted connection (its handshake is done): posts at most one Incoming, or
// closes it with 1062 "unsupported alpn" / 1027 "unknown peer". Never waits.
void accept_connection(net::Connection conn, const PeerDirectory& peers, const EventSender& events);

// The accepting side's handshake; posts SessionUp, or ConnectFailed for an incompatible version.
asio::awaitable<void> accept_session(ConnectedPeer peer, corvane::v1::Control local_hello, std::uint64_t session_id,
                                     SessionContext ctx);

// The engine's handling of Incoming.
void on_incoming(Engine& e, ev::Incoming&& in);

// The local Hello as the first control message, refreshed first, and the next session id.
corvane::v1::Control take_local_hello(Engine& e);
std::uint64_t next_session_id(Engine& e);
SessionContext session_context(const Engine& e);

}  // namespace cv::engine
