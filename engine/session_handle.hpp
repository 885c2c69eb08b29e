#pragma once
// A running session: one QUIC connection to the partner after the Hello exchange. The handle
// is what the engine keeps in its slot and what features share (as shared_ptr copies): sending
// never waits, and once the session's writer has ended, messages are dropped. Seven detached
// tasks move data between the streams and the engine; each ends by itself.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "engine/events.hpp"
#include "engine/ports.hpp"
#include "corvane/v1/control.pb.h"
#include "corvane/v1/input.pb.h"
#include "net/connection.hpp"
#include "proto/streams.hpp"

namespace cv::engine {

// What dialling or accepting hands to the handshake: the pinned partner and its connection.
struct ConnectedPeer {
  PeerInfo peer;
  net::Connection connection;
  bool outgoing = false;  // this side dialled
};


// What the session's tasks need from their surroundings.
struct SessionContext {
  asio::any_io_executor executor;  // where the session's tasks run
  EventSender events;
  const Clock* clock = &SystemClock::instance();  // the process clock stamps input events
};

// How long a Goodbye may take to reach the partner before the connection is closed anyway.
inline constexpr auto kGoodbyeFlushLimit = std::chrono::milliseconds(200);

namespace detail {
struct CloseAfterGoodbye {
  std::uint32_t code = 0;
  std::string reason;
};
using ControlItem = std::variant<corvane::v1::Control, CloseAfterGoodbye>;
struct SessionShared;
}  // namespace detail

class SessionHandle final : public SessionLink {
public:
  SessionHandle(ConnectedPeer conn, std::shared_ptr<const corvane::v1::Hello> hello, std::uint64_t id,
                SessionContext ctx, UnboundedMpsc<detail::ControlItem>::Sender control_tx,
                UnboundedMpsc<corvane::v1::InputEvent>::Sender input_tx, std::shared_ptr<detail::SessionShared> shared);

  std::uint64_t id() const override { return id_; }
  void send_control(corvane::v1::Control msg) override;
  void send_input_event(corvane::v1::InputEvent event) override;
  void queue_input(corvane::v1::InputEvent event) override;
  void close(std::uint32_t code, std::string_view reason) override;
  void close_after_goodbye(std::string_view reason) override;
  asio::awaitable<void> goodbye_done() override;
  std::optional<Clock::steady::time_point> control_bytes_at() const override;

  // A new unidirectional stream whose first byte (`kind`) is written: the caller writes its
  // content and finishes it. No time limit; a closed connection fails at once.
  asio::awaitable<std::expected<net::SendStream, net::NetError>> open_uni_stream(std::uint8_t kind) const;
  asio::awaitable<std::expected<net::SendStream, net::NetError>> open_uni_stream(proto::StreamKind kind) const override {
    return open_uni_stream(static_cast<std::uint8_t>(kind));
  }
  // Where the partner's streams of `kind` go; none removes the kind's consumer.
  void register_stream_consumer(std::uint8_t kind, std::optional<StreamConsumer> consumer) const;
  void register_stream_consumer(proto::StreamKind kind, std::optional<StreamConsumer> consumer) const override {
    register_stream_consumer(static_cast<std::uint8_t>(kind), std::move(consumer));
  }
  void set_datagram_consumer(std::optional<DatagramConsumer> consumer) const override;
  // Every stream consumer and the datagram consumer leave, which closes their channels.
  void drop_consumers() const;
  std::expected<void, net::NetError> send_datagram(std::span<const std::uint8_t> data) const override {
    return conn_.connection.send_datagram(data);
  }
  std::size_t max_datagram_size() const override { return conn_.connection.max_datagram_size(); }
  std::optional<net::Connection::PathStats> path_stats() const override { return conn_.connection.path_stats(); }

  const PeerInfo& peer() const { return conn_.peer; }
  const ConnectedPeer& conn() const { return conn_; }
  const net::Connection& connection() const { return conn_.connection; }
  bool outgoing() const { return conn_.outgoing; }
  const corvane::v1::Hello& hello() const { return *hello_; }

private:
  ConnectedPeer conn_;
  std::shared_ptr<const corvane::v1::Hello> hello_;
  std::uint64_t id_;
  SessionContext ctx_;
  UnboundedMpsc<detail::ControlItem>::Sender control_tx_;
  UnboundedMpsc<corvane::v1::InputEvent>::Sender input_tx_;
  std::shared_ptr<detail::SessionShared> shared_;
};

// Turns the connection and the two streams of a finished Hello exchange into a running
// session: builds the handle and starts its seven tasks. Never waits, never fails.
std::shared_ptr<SessionHandle> start_session(ConnectedPeer conn, net::BidiStream control, net::BidiStream input,
                                             corvane::v1::Hello partner_hello, std::uint64_t session_id,
                                             SessionContext ctx);

// Reads one unidirectional stream's kind byte and hands the stream to the consumer registered
// for that kind (or drops it).
asio::awaitable<void> route_uni_stream(net::RecvStream stream, std::shared_ptr<detail::SessionShared> shared);

// The running session's handle, when the engine holds one of this layer.
SessionHandle* session_handle(const Engine& e);

}  // namespace cv::engine
