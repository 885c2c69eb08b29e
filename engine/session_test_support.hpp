#pragma once
// Session tests: a partner played by the test over the in-memory transport, and two engines
// that dial and accept each other through it.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities.hpp"
#include "engine/incoming.hpp"
#include "engine/session_events.hpp"
#include "engine/session_handle.hpp"
#include "engine/test_support.hpp"
#include "net/control_frame.hpp"
#include "net/testing/fake_transport.hpp"
#include "net/fingerprint.hpp"
#include "proto/frame.hpp"

namespace cv::engine::test {

using namespace std::chrono_literals;

inline std::vector<std::uint8_t> cert_of(std::string_view who) { return {who.begin(), who.end()}; }
inline std::string fingerprint_hex(const std::vector<std::uint8_t>& cert) {
  return net::hex_encode(net::sha256_fingerprint(cert));
}

inline corvane::v1::Control hello_of(std::string id, std::string name, std::uint32_t version = kProtoVersion) {
  corvane::v1::Control c;
  c.mutable_hello()->set_device_id(std::move(id));
  c.mutable_hello()->set_name(std::move(name));
  c.mutable_hello()->set_proto_version(version);
  return c;
}

// One link between a dialling client (`client_cert`) and an accepting server (`server_cert`).
inline std::shared_ptr<net::FakeLink> make_link(const std::vector<std::uint8_t>& client_cert,
                                                const std::vector<std::uint8_t>& server_cert,
                                                std::optional<std::string> alpn = std::string(net::kAlpnSession)) {
  net::FakeLinkOptions o;
  o.client_cert = client_cert;
  o.server_cert = server_cert;
  o.alpn = std::move(alpn);
  return std::make_shared<net::FakeLink>(o);
}

// How the scripted dialler deviates from the protocol.
struct DialScript {
  corvane::v1::Control hello;
  std::uint8_t preface = proto::INPUT_STREAM_PREFACE;
  bool preface_before_hello = false;  // writes on the input stream before the control stream
  bool silent = false;                // opens nothing
};

// The partner's end of a session, played by the test.
struct ScriptedPeer {
  net::Connection conn;
  std::optional<net::BidiStream> control, input;
  std::optional<corvane::v1::Hello> their_hello;
  std::optional<net::CloseCause> closed;
  std::vector<corvane::v1::Control> received;
  bool reading_done = false;

  // Plays the dialling side's part of the exchange.
  static asio::awaitable<void> dial(std::shared_ptr<ScriptedPeer> self, DialScript script) {
    if (script.silent) co_return;
    auto c = co_await self->conn.open_bidi();
    if (!c) co_return;
    auto i = co_await self->conn.open_bidi();
    if (!i) co_return;
    const std::byte preface{script.preface};
    if (script.preface_before_hello) {
      (void)co_await i->send.write_all(std::span(&preface, 1));
      (void)co_await net::write_frame(c->send, script.hello);
    } else {
      (void)co_await net::write_frame(c->send, script.hello);
      (void)co_await i->send.write_all(std::span(&preface, 1));
    }
    self->control = std::move(*c);
    self->input = std::move(*i);
    auto h = co_await net::read_hello(self->control->recv);
    if (h) self->their_hello = std::move(*h);
  }
  // Plays the accepting side's part, answering with `hello`.
  static asio::awaitable<void> accept(std::shared_ptr<ScriptedPeer> self, corvane::v1::Control hello) {
    auto c = co_await self->conn.accept_bidi();
    if (!c) co_return;
    auto h = co_await net::read_hello(c->recv);
    if (h) self->their_hello = std::move(*h);
    auto i = co_await self->conn.accept_bidi();
    if (!i) co_return;
    std::byte b{};
    (void)co_await proto::read_fully(i->recv, std::span(&b, 1));
    (void)co_await net::write_frame(c->send, hello);
    self->control = std::move(*c);
    self->input = std::move(*i);
  }
  // Collects the control messages that arrive after the exchange.
  static asio::awaitable<void> read_control(std::shared_ptr<ScriptedPeer> self) {
    while (self->control) {
      auto m = co_await net::read_frame(self->control->recv);
      if (!m) break;
      self->received.push_back(std::move(*m));
    }
    self->reading_done = true;
  }
  static asio::awaitable<void> watch(std::shared_ptr<ScriptedPeer> self) { self->closed = co_await self->conn.closed(); }
};

// Runs `io` in short slices until `done` holds; the transport completes on its own thread, so
// this waits in real time, bounded so that a fault fails instead of hanging.
template <class Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit = 10s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    io.restart();
    io.run_for(1ms);
  }
  return true;
}

// Runs `io` until nothing is left for it to do (bounded), so that no transport completion
// reaches it after it is gone. Close the connections (and end parked receivers) first.
inline bool drain_io(asio::io_context& io, std::chrono::milliseconds limit = 5s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    io.restart();
    io.run_for(5ms);
    if (io.stopped()) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
  }
}

inline void close_links(const std::vector<std::shared_ptr<net::FakeLink>>& links) {
  for (const auto& l : links) {
    l->client.close(0, "test over");
    l->server.close(0, "test over");
  }
}

// Keeps the partner's input as the engine hands it to the features.
struct InputRecorder final : Feature {
  explicit InputRecorder(std::vector<EngineEvent>& seen) : seen(seen) {}
  std::string_view name() const override { return "input-recorder"; }
  bool partner_input(FeatureHost& h, const corvane::v1::InputEvent& event) override {
    seen.push_back(EngineEvent(ev::PeerInput{h.session_id(), event}));
    return true;
  }
  std::vector<EngineEvent>& seen;
};

// One engine of a pair: its harness, its certificate and its accept loop.
struct Agent {
  Harness h;
  std::vector<std::uint8_t> cert;
  std::vector<EngineEvent> seen;  // events of the kinds no engine module took
  int taken = 0;                  // sessions taken into the slot (each starts the features)

  Agent(std::string id, std::string name) {
    h.e().device_id = std::move(id);
    h.e().config.device.name = std::move(name);
    cert = cert_of(h.e().device_id);
    chain_feature_event(h.e().hooks, [this](Engine&, EngineEvent& ev) {
      seen.push_back(std::move(ev));
      return true;
    });
    install_session(h.e().hooks);
    chain_step(h.e().hooks.session_started, [this](Engine&) { ++taken; });
    h.install(std::make_shared<InputRecorder>(seen));
    asio::co_spawn(h.loop_io, accept_loop(h.endpoint, h.peers, h.tx), asio::detached);
  }
  static asio::awaitable<void> accept_loop(std::shared_ptr<FakeEndpoint> ep, std::shared_ptr<FakePeers> peers,
                                           EventSender tx) {
    while (auto c = co_await ep->accept()) accept_connection(std::move(*c), *peers, tx);
  }
  Engine& e() { return h.e(); }
  SessionHandle* handle() { return session_handle(h.e()); }
  // Lets go of everything that keeps tasks waiting: the session and the accept loop.
  void wind_down() {
    if (h.engine) h.engine->session.reset();
    h.endpoint->close(0, "test over");
    h.endpoint->connector = nullptr;
  }
  void pair_with(const Agent& other, std::uint16_t port) {
    h.peers->peers.push_back(PeerInfo{other.h.engine->device_id, other.h.engine->config.device.name,
                                      std::string("127.0.0.1"), port, fingerprint_hex(other.cert)});
  }
  void step() {
    h.loop_io.restart();
    h.loop_io.run_for(1ms);
    h.handle_queued();
  }
  void tick() {
    h.clock.advance(250ms);
    handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
  }
};

// Two engines that reach each other over in-memory links.
struct AgentPair {
  Agent a;
  Agent b;
  std::vector<std::shared_ptr<net::FakeLink>> links;
  bool hold_a = false;  // A's dials reach nobody until this is cleared

  AgentPair(std::string id_a, std::string id_b) : a(std::move(id_a), "PC"), b(std::move(id_b), "Laptop") {
    a.pair_with(b, 47821);
    b.pair_with(a, 47820);
    connect_through(a, b);
    connect_through(b, a);
  }
  ~AgentPair() {
    a.wind_down();
    b.wind_down();
    close_links(links);
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!(drain_io(a.h.loop_io, 20ms) & drain_io(b.h.loop_io, 20ms)) && std::chrono::steady_clock::now() < give_up) {
      if (a.h.engine) a.h.drain();
      if (b.h.engine) b.h.drain();
    }
  }
  void connect_through(Agent& from, Agent& to) {
    from.h.endpoint->connector = [this, &from, &to](asio::ip::udp::endpoint, std::string alpn)
        -> asio::awaitable<std::expected<net::Connection, net::NetError>> {
      while (&from == &a && hold_a) {
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      auto link = make_link(from.cert, to.cert, alpn);
      links.push_back(link);
      to.h.endpoint->push_incoming(link->server);
      co_return link->client;
    };
  }
  void step() {
    a.step();
    b.step();
  }
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      step();
    }
    return true;
  }
  // Ticks both engines (250 ms of their clocks each) until `done` holds.
  template <class Pred>
  bool tick_until(Pred done, int max_ticks = 80) {
    for (int i = 0; i < max_ticks && !done(); ++i) {
      a.tick();
      b.tick();
      for (int j = 0; j < 20 && !done(); ++j) step();
    }
    return done();
  }
};

}  // namespace cv::engine::test
