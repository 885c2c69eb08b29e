#include "engine/handshake.hpp"

#include "config/config.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/capabilities.hpp"
#include "net/control_frame.hpp"
#include "proto/frame.hpp"

namespace cv::engine {

namespace {

struct Exchanged {
  net::BidiStream control;
  net::BidiStream input;
  corvane::v1::Hello hello;
};
using ExchangeResult = std::expected<Exchanged, net::NetError>;

asio::awaitable<ExchangeResult> dial_exchange(net::Connection conn, const corvane::v1::Control& hello) {
  auto control = co_await conn.open_bidi();
  if (!control) co_return std::unexpected(std::move(control.error()));
  if (auto w = co_await net::write_frame(control->send, hello); !w) co_return std::unexpected(std::move(w.error()));
  auto input = co_await conn.open_bidi();
  if (!input) co_return std::unexpected(std::move(input.error()));
  const std::byte preface{proto::INPUT_STREAM_PREFACE};
  if (auto w = co_await input->send.write_all(std::span(&preface, 1)); !w) co_return std::unexpected(std::move(w.error()));
  auto theirs = co_await net::read_hello(control->recv);
  if (!theirs) co_return std::unexpected(std::move(theirs.error()));
  co_return Exchanged{std::move(*control), std::move(*input), std::move(*theirs)};
}

// The dialler's first bidirectional stream is the control stream and its second the input
// stream. QUIC may surface them in either order when packets are reordered, so they are told
// apart by stream id, not by the order in which they are accepted.
struct Arrivals {
  std::optional<net::BidiStream> control, input;
  std::expected<void, net::NetError> take(net::BidiStream s) {
    // Client-initiated bidirectional stream ids are 0, 4, 8, ...
    switch (s.recv.id()) {
      case 0: control = std::move(s); return {};
      case 4: input = std::move(s); return {};
      default: return std::unexpected(net::NetError::protocol("unexpected stream"));
    }
  }
};

asio::awaitable<ExchangeResult> accept_exchange(net::Connection conn, const corvane::v1::Control& hello,
                                                const AdmitHook& admit) {
  Arrivals got;
  while (!got.control) {
    auto s = co_await conn.accept_bidi();
    if (!s) co_return std::unexpected(std::move(s.error()));
    if (auto t = got.take(std::move(*s)); !t) co_return std::unexpected(std::move(t.error()));
  }
  auto theirs = co_await net::read_hello(got.control->recv);
  if (!theirs) co_return std::unexpected(std::move(theirs.error()));
  while (!got.input) {
    auto s = co_await conn.accept_bidi();
    if (!s) co_return std::unexpected(std::move(s.error()));
    if (auto t = got.take(std::move(*s)); !t) co_return std::unexpected(std::move(t.error()));
  }
  std::byte preface{};
  auto n = co_await got.input->recv.async_read_some(std::span(&preface, 1));
  if (!n) co_return std::unexpected(net::NetError::protocol(n.error().display()));
  if (*n == 0) co_return std::unexpected(net::NetError::protocol(proto::early_eof().display()));
  if (!proto::is_input_stream_preface(preface)) co_return std::unexpected(net::NetError::protocol("bad input stream preface"));
  // The partner's session comes up once this side answers: until then it can still be refused.
  if (admit) {
    if (auto refused = co_await admit()) {
      conn.close(refused->code, refused->reason);
      co_return std::unexpected(net::NetError::protocol("session refused: " + refused->reason));
    }
  }
  if (auto w = co_await net::write_frame(got.control->send, hello); !w) co_return std::unexpected(std::move(w.error()));
  co_return Exchanged{std::move(*got.control), std::move(*got.input), std::move(*theirs)};
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<SessionHandle>, net::NetError>> session_handshake(
    ConnectedPeer peer, corvane::v1::Control local_hello, std::uint64_t session_id, SessionContext ctx,
    std::chrono::steady_clock::duration limit, AdmitHook admit) {
  using namespace asio::experimental::awaitable_operators;
  // The partner's certificate is pinned (that is what a ConnectedPeer is): the connection gets
  // a session's windows and streams.
  peer.connection.trust();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto exchange = peer.outgoing ? dial_exchange(peer.connection, local_hello)
                                : accept_exchange(peer.connection, local_hello, admit);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(exchange) || std::move(expiry));
  if (raced.index() == 1) co_return std::unexpected(net::NetError::protocol("hello timeout"));
  auto ex = std::move(std::get<0>(raced));
  if (!ex) co_return std::unexpected(std::move(ex.error()));

  const std::uint32_t theirs = ex->hello.proto_version();
  if ((theirs & 0xFFFF'0000u) != (kProtoVersion & 0xFFFF'0000u)) {
    peer.connection.close(1062, "incompatible version");
    co_return std::unexpected(net::NetError::incompatible_version(theirs, kProtoVersion));
  }
  if (ex->hello.device_id() != peer.peer.id) {
    peer.connection.close(1027, "device id mismatch");
    co_return std::unexpected(net::NetError::protocol("hello device id does not match pinned peer"));
  }
  // The partner's name is shown and stored like our own, so it gets the same bound.
  if (!config::device_name_fits(ex->hello.name())) ex->hello.set_name(config::bounded_device_name(ex->hello.name()));
  co_return start_session(std::move(peer), std::move(ex->control), std::move(ex->input), std::move(ex->hello),
                          session_id, std::move(ctx));
}

}  // namespace cv::engine
