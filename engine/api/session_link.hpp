#pragma once
// A running session as the engine and its features hold it. Sending never waits and never
// fails; once the session's writer has ended, messages are dropped.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "corvane/v1/control.pb.h"
#include "corvane/v1/input.pb.h"
#include "net/connection.hpp"
#include "proto/streams.hpp"

namespace cv::engine {

using StreamConsumer = UnboundedMpsc<net::RecvStream>::Sender;
using DatagramConsumer = UnboundedMpsc<std::vector<std::uint8_t>>::Sender;

class SessionLink {
public:
  virtual ~SessionLink() = default;
  virtual std::uint64_t id() const = 0;
  virtual void send_control(corvane::v1::Control msg) = 0;
  // Stamps `event.ts_us` from the process clock at the call, then queues it on the input stream.
  virtual void send_input_event(corvane::v1::InputEvent event) = 0;
  // Queues a complete event unchanged (the injector's replies keep their own stamps).
  virtual void queue_input(corvane::v1::InputEvent event) = 0;
  virtual void close(std::uint32_t code, std::string_view reason) = 0;
  // Queues Goodbye with `reason` and closes the connection with code 0 and `reason` once the
  // partner has the Goodbye, or after a short bounded wait. Never waits itself.
  virtual void close_after_goodbye(std::string_view reason) {
    corvane::v1::Control bye;
    bye.mutable_goodbye()->set_reason(std::string(reason));
    send_control(std::move(bye));
    close(0, reason);
  }
  // Completes once the close that close_after_goodbye started has happened.
  virtual asio::awaitable<void> goodbye_done() { co_return; }
  // When bytes of the partner's control stream last arrived, by the session's clock; none before
  // the first (and for sessions without a stream).
  virtual std::optional<Clock::steady::time_point> control_bytes_at() const { return std::nullopt; }

  // Features' own data. A session without a connection (test doubles) refuses streams and
  // datagrams and keeps no consumers.
  //
  // A new unidirectional stream whose first byte (`kind`) is written: the caller writes its
  // content and finishes it. No time limit; a closed connection fails at once.
  virtual asio::awaitable<std::expected<net::SendStream, net::NetError>> open_uni_stream(proto::StreamKind) const {
    co_return std::unexpected(net::NetError::protocol("no connection"));
  }
  // Where the partner's streams of `kind` go (past their kind byte); none removes the consumer.
  virtual void register_stream_consumer(proto::StreamKind, std::optional<StreamConsumer>) const {}
  // Where the partner's datagrams go; none drops them from now on.
  virtual void set_datagram_consumer(std::optional<DatagramConsumer>) const {}
  // Queues one unreliable datagram (see net::Connection::send_datagram).
  virtual std::expected<void, net::NetError> send_datagram(std::span<const std::uint8_t>) const {
    return std::unexpected(net::NetError::protocol("no connection"));
  }
  virtual std::size_t max_datagram_size() const { return 0; }
  // The connection's datagram counts and smoothed round trip; none without a connection.
  virtual std::optional<net::Connection::PathStats> path_stats() const { return std::nullopt; }
};

}  // namespace cv::engine
