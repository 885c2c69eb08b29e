#include "engine/session_handle.hpp"

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/engine.hpp"
#include "engine/log.hpp"
#include "engine/ops.hpp"
#include "net/control_frame.hpp"
#include "proto/frame.hpp"

namespace cv::engine {

namespace detail {

// The state that every clone of the handle and the session's tasks share.
struct SessionShared {
  std::mutex consumers_mu;
  std::map<std::uint8_t, StreamConsumer> consumers;
  std::mutex datagram_mu;
  std::optional<DatagramConsumer> datagram;

  // The goodbye close: started once; whoever gets there first (the control writer once the
  // partner has the Goodbye, or the time limit) closes the connection.
  std::atomic<bool> goodbye_started{false};
  std::atomic<bool> goodbye_closed{false};
  Notify goodbye_done;

  // When bytes of the partner's control stream last arrived (the session clock's count).
  std::atomic<Clock::steady::rep> control_bytes_at{Clock::steady::time_point::min().time_since_epoch().count()};
  void close_now(const net::Connection& conn, std::uint32_t code, std::string_view reason) {
    if (goodbye_closed.exchange(true)) return;
    conn.close(code, reason);
    goodbye_done.notify_waiters();
    goodbye_done.notify_one();
  }
};

}  // namespace detail

namespace {

using detail::ControlItem;
using detail::SessionShared;

// How much queued input one write may carry.
constexpr std::size_t kInputBatchBytes = 64 * 1024;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> pump_control_out(UnboundedMpsc<ControlItem>::Receiver rx, net::SendStream send,
                                       net::Connection conn, std::shared_ptr<SessionShared> shared) {
  using namespace asio::experimental::awaitable_operators;
  while (auto item = co_await rx.recv()) {
    if (auto* msg = std::get_if<corvane::v1::Control>(&*item)) {
      if (!co_await net::write_frame(send, *msg)) co_return;  // the readers report the loss
      continue;
    }
    // Everything before the marker (the Goodbye) is written: end the stream and close once the
    // partner has acknowledged all of it, within the limit.
    const auto close = std::get<detail::CloseAfterGoodbye>(std::move(*item));
    if (send.finish()) {
      auto acked = send.stopped();
      auto limit = sleep_for(kGoodbyeFlushLimit);
      (void)co_await (std::move(acked) || std::move(limit));
    }
    shared->close_now(conn, close.code, close.reason);
    co_return;
  }
}

// Appends one event's frame to `out`; false when it cannot be framed.
bool append_input_frame(const corvane::v1::InputEvent& event, proto::Bytes& out) {
  auto frame = proto::encode_frame(event);
  if (!frame) return false;
  out.insert(out.end(), frame->begin(), frame->end());
  return true;
}

asio::awaitable<void> pump_input_out(UnboundedMpsc<corvane::v1::InputEvent>::Receiver rx, net::SendStream send,
                                     net::Connection conn) {
  proto::Bytes batch;
  while (auto event = co_await rx.recv()) {
    // Each write is a round trip to the network thread. Everything queued meanwhile goes out in
    // the next one, so a slow pass (a busy machine) costs one wait, not one per event, and no
    // queue of mouse motion builds up behind it.
    batch.clear();
    bool framed = append_input_frame(*event, batch);
    while (framed && batch.size() < kInputBatchBytes) {
      auto more = rx.try_recv();
      if (!more) break;
      framed = append_input_frame(*more, batch);
    }
    // The events framed before one that cannot be framed still go out, in order.
    if (!batch.empty() && !co_await proto::write_all(send, batch)) co_return;
    if (!framed) co_return;
  }
  // Every handle is gone: the session is ending and its connection is about to close. Ending
  // the input stream now would reach the partner ahead of the Goodbye on the control stream and
  // tell it the wrong reason, so the stream stays open until the connection closes.
  (void)co_await conn.closed();
}

// A partner that closes with "unpaired" (code 0) has unpaired this device even when its
// Goodbye did not arrive: the engine learns it as that Goodbye, before the session's end.
void report_unpair_close(const net::CloseCause& cause, const EventSender& events, std::uint64_t id) {
  if (cause.kind != net::QuicConnectionError::Kind::ApplicationClosed || cause.code != 0 || cause.reason != "unpaired") {
    return;
  }
  corvane::v1::Control bye;
  bye.mutable_goodbye()->set_reason("unpaired");
  events.send(EngineEvent(ev::Control{std::move(bye), id}));
}

asio::awaitable<void> report_end(net::Connection conn, EventSender events, std::uint64_t id, std::string reason) {
  if (conn.is_closed()) {
    const auto cause = co_await conn.closed();
    report_unpair_close(cause, events, id);
  }
  events.send(EngineEvent(ev::SessionClosed{std::move(reason), id}));
}

// The partner's control stream as its reader sees it, noting when bytes last arrived: a large
// message (the partner's logs on a slow link) holds the Pong queued behind it for as long as it
// takes to arrive, and the partner is plainly there meanwhile.
struct NotingRecv {
  net::RecvStream& stream;
  const Clock& clock;
  std::atomic<Clock::steady::rep>& at;
  asio::awaitable<std::expected<std::size_t, IoError>> async_read_some(std::span<std::byte> buf) {
    auto n = co_await stream.async_read_some(buf);
    if (n && *n > 0) at.store(clock.now().time_since_epoch().count(), std::memory_order_relaxed);
    co_return n;
  }
};

asio::awaitable<void> pump_control_in(net::RecvStream recv, net::Connection conn, EventSender events, std::uint64_t id,
                                      const Clock* clock, std::shared_ptr<SessionShared> shared) {
  NotingRecv noting{recv, *clock, shared->control_bytes_at};
  for (;;) {
    auto c = co_await net::read_frame(noting);
    if (!c) {
      std::string reason = "control: " + c.error().display();
      co_await report_end(conn, events, id, std::move(reason));
      co_return;
    }
    if (c->msg_case() == corvane::v1::Control::MSG_NOT_SET) continue;  // empty, or a newer partner's message
    if (!events.send(EngineEvent(ev::Control{std::move(*c), id}))) co_return;
  }
}

asio::awaitable<void> pump_input_in(net::RecvStream recv, net::Connection conn, EventSender events, std::uint64_t id) {
  // One read takes whatever has arrived, often many events: reading frame by frame would cost
  // two round trips to the network thread per event.
  proto::FrameDecoder decoder;
  std::vector<std::byte> buf(proto::FRAME_READ_CHUNK);
  for (;;) {
    std::optional<proto::FrameError> failed;
    auto n = co_await recv.async_read_some(buf);
    if (!n) {
      failed = proto::FrameError::io_failed(std::move(n.error()));
    } else if (*n == 0) {
      // The end of the stream: between frames it is "closed", inside one as the reader says.
      auto end = decoder.finish();
      failed = end ? proto::FrameError::closed() : std::move(end.error());
    } else {
      decoder.feed(std::span(buf).first(*n));
    }
    // The events that arrived complete go to the engine before a failure is reported.
    for (;;) {
      auto event = decoder.next<corvane::v1::InputEvent>();
      if (!event) {
        failed = std::move(event.error());
        break;
      }
      if (!*event) break;
      if (!events.send(EngineEvent(ev::PeerInput{id, std::move(**event)}))) co_return;
    }
    if (failed) {
      std::string reason = "input: " + net::NetError::frame(std::move(*failed)).display();
      co_await report_end(conn, events, id, std::move(reason));
      co_return;
    }
  }
}

asio::awaitable<void> pump_datagrams_in(net::Connection conn, std::shared_ptr<SessionShared> shared) {
  for (;;) {
    auto d = co_await conn.read_datagram();
    if (!d) co_return;  // closed: the close watch reports it
    std::optional<DatagramConsumer> to;
    {
      std::lock_guard lk(shared->datagram_mu);
      to = shared->datagram;
    }
    if (to) to->send(std::move(*d));
  }
}

asio::awaitable<void> accept_uni_streams(net::Connection conn, std::shared_ptr<SessionShared> shared) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn.accept_uni();
    if (!s) co_return;
    asio::co_spawn(ex, route_uni_stream(std::move(*s), shared), asio::detached);
  }
}

asio::awaitable<void> watch_session_close(net::Connection conn, EventSender events, std::uint64_t id) {
  auto cause = co_await conn.closed();
  report_unpair_close(cause, events, id);
  events.send(EngineEvent(ev::SessionClosed{"connection closed: " + cause.display(), id}));
}

}  // namespace

asio::awaitable<void> route_uni_stream(net::RecvStream stream, std::shared_ptr<SessionShared> shared) {
  std::byte kind{};
  auto got = co_await proto::read_fully(stream, std::span(&kind, 1));
  if (!got || *got != 1) co_return;  // ended or failed before its kind: released silently
  const auto k = std::to_integer<std::uint8_t>(kind);
  std::optional<StreamConsumer> to;
  {
    std::lock_guard lk(shared->consumers_mu);
    if (auto it = shared->consumers.find(k); it != shared->consumers.end()) to = it->second;
  }
  if (!to) {
    log().debug("uni stream without consumer dropped kind={}", k);
    co_return;
  }
  to->send(std::move(stream));  // a closed consumer drops (releases) it
}

SessionHandle::SessionHandle(ConnectedPeer conn, std::shared_ptr<const corvane::v1::Hello> hello, std::uint64_t id,
                             SessionContext ctx, UnboundedMpsc<ControlItem>::Sender control_tx,
                             UnboundedMpsc<corvane::v1::InputEvent>::Sender input_tx,
                             std::shared_ptr<SessionShared> shared)
    : conn_(std::move(conn)),
      hello_(std::move(hello)),
      id_(id),
      ctx_(std::move(ctx)),
      control_tx_(std::move(control_tx)),
      input_tx_(std::move(input_tx)),
      shared_(std::move(shared)) {}

void SessionHandle::send_control(corvane::v1::Control msg) { control_tx_.send(ControlItem(std::move(msg))); }

void SessionHandle::send_input_event(corvane::v1::InputEvent event) {
  event.set_ts_us(process_time_us(*ctx_.clock));
  input_tx_.send(std::move(event));
}

void SessionHandle::queue_input(corvane::v1::InputEvent event) { input_tx_.send(std::move(event)); }

void SessionHandle::close(std::uint32_t code, std::string_view reason) { conn_.connection.close(code, reason); }

void SessionHandle::close_after_goodbye(std::string_view reason) {
  if (shared_->goodbye_started.exchange(true)) return;
  corvane::v1::Control bye;
  bye.mutable_goodbye()->set_reason(std::string(reason));
  const bool queued = control_tx_.send(ControlItem(std::move(bye))) &&
                      control_tx_.send(ControlItem(detail::CloseAfterGoodbye{0, std::string(reason)}));
  if (!queued) {
    // The writer has ended: nothing can reach the partner any more.
    shared_->close_now(conn_.connection, 0, reason);
    return;
  }
  // A writer stuck behind flow control must not keep the connection open.
  auto limit = [](net::Connection conn, std::shared_ptr<SessionShared> shared, std::string reason) -> asio::awaitable<void> {
    co_await sleep_for(kGoodbyeFlushLimit);
    shared->close_now(conn, 0, reason);
  };
  asio::co_spawn(ctx_.executor, limit(conn_.connection, shared_, std::string(reason)), asio::detached);
}

std::optional<Clock::steady::time_point> SessionHandle::control_bytes_at() const {
  const Clock::steady::time_point at{Clock::steady::duration(shared_->control_bytes_at.load(std::memory_order_relaxed))};
  if (at == Clock::steady::time_point::min()) return std::nullopt;
  return at;
}

asio::awaitable<void> SessionHandle::goodbye_done() {
  if (!shared_->goodbye_started.load() || shared_->goodbye_closed.load()) co_return;
  co_await shared_->goodbye_done.wait();
}

asio::awaitable<std::expected<net::SendStream, net::NetError>> SessionHandle::open_uni_stream(std::uint8_t kind) const {
  auto s = co_await conn_.connection.open_uni();
  if (!s) co_return std::unexpected(std::move(s.error()));
  const std::byte b{kind};
  if (auto w = co_await s->write_all(std::span(&b, 1)); !w) co_return std::unexpected(std::move(w.error()));
  co_return std::move(*s);
}

void SessionHandle::register_stream_consumer(std::uint8_t kind, std::optional<StreamConsumer> consumer) const {
  std::optional<StreamConsumer> old;  // dropped outside the lock
  std::lock_guard lk(shared_->consumers_mu);
  auto it = shared_->consumers.find(kind);
  if (it != shared_->consumers.end()) {
    old = std::move(it->second);
    shared_->consumers.erase(it);
  }
  if (consumer) shared_->consumers.emplace(kind, std::move(*consumer));
}

void SessionHandle::set_datagram_consumer(std::optional<DatagramConsumer> consumer) const {
  std::optional<DatagramConsumer> old;
  std::lock_guard lk(shared_->datagram_mu);
  old = std::move(shared_->datagram);
  shared_->datagram = std::move(consumer);
}

void SessionHandle::drop_consumers() const {
  std::map<std::uint8_t, StreamConsumer> old;  // dropped outside the locks
  {
    std::lock_guard lk(shared_->consumers_mu);
    old.swap(shared_->consumers);
  }
  set_datagram_consumer(std::nullopt);
}

std::shared_ptr<SessionHandle> start_session(ConnectedPeer conn, net::BidiStream control, net::BidiStream input,
                                             corvane::v1::Hello partner_hello, std::uint64_t session_id,
                                             SessionContext ctx) {
  auto [control_tx, control_rx] = UnboundedMpsc<ControlItem>::create();
  auto [input_tx, input_rx] = UnboundedMpsc<corvane::v1::InputEvent>::create();
  auto shared = std::make_shared<SessionShared>();
  const auto& ex = ctx.executor;
  const net::Connection& c = conn.connection;
  asio::co_spawn(ex, pump_control_out(std::move(control_rx), std::move(control.send), c, shared), asio::detached);
  asio::co_spawn(ex, pump_input_out(std::move(input_rx), std::move(input.send), c), asio::detached);
  asio::co_spawn(ex, pump_control_in(std::move(control.recv), c, ctx.events, session_id, ctx.clock, shared),
                 asio::detached);
  asio::co_spawn(ex, pump_input_in(std::move(input.recv), c, ctx.events, session_id), asio::detached);
  asio::co_spawn(ex, pump_datagrams_in(c, shared), asio::detached);
  asio::co_spawn(ex, accept_uni_streams(c, shared), asio::detached);
  asio::co_spawn(ex, watch_session_close(c, ctx.events, session_id), asio::detached);
  auto hello = std::make_shared<const corvane::v1::Hello>(std::move(partner_hello));
  return std::make_shared<SessionHandle>(std::move(conn), std::move(hello), session_id, std::move(ctx),
                                         std::move(control_tx), std::move(input_tx), std::move(shared));
}

SessionHandle* session_handle(const Engine& e) {
  if (!e.session || !e.session->link) return nullptr;
  return dynamic_cast<SessionHandle*>(e.session->link.get());
}

}  // namespace cv::engine
