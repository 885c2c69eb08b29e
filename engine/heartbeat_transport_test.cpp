// The heartbeat over the in-memory transport: Pings travel as Control frames on a real stream,
// the partner's Pongs come back as engine events, and the drop closes the connection with the
// code and reason the partner sees.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/loop.hpp"
#include "engine/ops.hpp"
#include "engine/test_support.hpp"
#include "net/control_frame.hpp"
#include "net/testing/fake_transport.hpp"

namespace cv::engine {
namespace {

using namespace std::chrono_literals;
using test::Harness;

// The engine's side of a session over one connection: a writer task for the control stream
// and a reader that posts what arrives, as the session layer does.
class StreamSession final : public SessionLink, public std::enable_shared_from_this<StreamSession> {
public:
  StreamSession(std::uint64_t id, net::Connection conn) : id_(id), conn_(std::move(conn)) {
    auto [tx, rx] = UnboundedMpsc<corvane::v1::Control>::create();
    out_tx_ = std::move(tx);
    out_rx_ = std::move(rx);
  }
  std::uint64_t id() const override { return id_; }
  void send_control(corvane::v1::Control msg) override { out_tx_.send(std::move(msg)); }
  void send_input_event(corvane::v1::InputEvent) override {}
  void queue_input(corvane::v1::InputEvent) override {}
  void close(std::uint32_t code, std::string_view reason) override { conn_.close(code, reason); }

  static asio::awaitable<void> run(std::shared_ptr<StreamSession> self, EventSender events) {
    auto stream = co_await self->conn_.open_bidi();
    if (!stream) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, read(self->id_, std::move(stream->recv), events), asio::detached);
    while (auto msg = co_await self->out_rx_.recv()) {
      if (!co_await net::write_frame(stream->send, *msg)) co_return;
    }
  }

private:
  static asio::awaitable<void> read(std::uint64_t id, net::RecvStream recv, EventSender events) {
    for (;;) {
      auto c = co_await net::read_frame(recv);
      if (!c) co_return;
      if (!events.send(EngineEvent(ev::Control{std::move(*c), id}))) co_return;
    }
  }
  std::uint64_t id_;
  net::Connection conn_;
  UnboundedMpsc<corvane::v1::Control>::Sender out_tx_;
  UnboundedMpsc<corvane::v1::Control>::Receiver out_rx_;
};

// The partner: answers every Ping with a Pong while `answering` is set.
struct Partner {
  bool answering = true;
  int pings = 0;
  std::optional<net::CloseCause> closed;

  static asio::awaitable<void> serve(Partner* self, net::Connection conn) {
    auto stream = co_await conn.accept_bidi();
    if (!stream) co_return;
    for (;;) {
      auto c = co_await net::read_frame(stream->recv);
      if (!c) break;
      if (!c->has_ping()) continue;
      ++self->pings;
      if (!self->answering) continue;
      corvane::v1::Control pong;
      pong.mutable_pong()->set_t0_us(c->ping().t0_us());
      pong.mutable_pong()->set_t1_us(c->ping().t0_us() + 10);
      if (!co_await net::write_frame(stream->send, pong)) break;
    }
  }
  static asio::awaitable<void> watch(Partner* self, net::Connection conn) { self->closed = co_await conn.closed(); }
};

// Runs the loop context until `done` holds; the transport completes on its own thread, so
// this waits in real time, bounded so that a fault shows as a failure rather than a hang.
template <class Pred>
bool pump_until(asio::io_context& io, Pred done) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    io.restart();
    io.run_for(2ms);
  }
  return true;
}

TEST(HeartbeatOverTransport, AnsweredPingsKeepItUpSilenceDegradesThenDrops) {
  Harness h;
  h.e().logon_mode = true;
  net::FakeLink link;
  Partner partner;
  auto session = std::make_shared<StreamSession>(11, link.client);
  asio::co_spawn(h.loop_io, StreamSession::run(session, h.tx), asio::detached);
  asio::co_spawn(h.loop_io, Partner::serve(&partner, link.server), asio::detached);
  asio::co_spawn(h.loop_io, Partner::watch(&partner, link.server), asio::detached);
  h.attach_session(session);

  // Pongs are handled as the loop would handle them.
  auto tick_and_settle = [&] {
    h.clock.advance(250ms);
    handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
    const int expected = static_cast<int>(h.e().tick_count / 2);
    ASSERT_TRUE(pump_until(h.loop_io, [&] { return partner.pings >= expected || !h.e().session; }));
    if (partner.answering && h.e().session) {
      ASSERT_TRUE(pump_until(h.loop_io, [&] {
        h.handle_queued();
        return h.e().rtt_ring.size() >= static_cast<std::size_t>(expected);
      }));
    }
  };
  for (int i = 0; i < 12; ++i) tick_and_settle();  // 3 s with answers
  EXPECT_EQ(h.e().phase, Phase::Connected);
  ASSERT_TRUE(h.e().session.has_value());

  partner.answering = false;
  const auto last_heard = h.e().session->last_heard;
  while (h.e().session && h.clock.now() - last_heard <= 1200ms) tick_and_settle();
  tick_and_settle();
  EXPECT_EQ(h.e().phase, Phase::Degraded);
  while (h.e().session) tick_and_settle();
  EXPECT_GT(h.clock.now() - last_heard, 3s);
  EXPECT_LE(h.clock.now() - last_heard, 3250ms);

  ASSERT_TRUE(pump_until(h.loop_io, [&] { return partner.closed.has_value(); }));
  EXPECT_EQ(partner.closed->kind, net::QuicConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(partner.closed->code, 0u);
  EXPECT_EQ(partner.closed->reason, "heartbeat timeout");
  EXPECT_EQ(h.e().last_connect_error, "heartbeat timeout");
}

}  // namespace
}  // namespace cv::engine
