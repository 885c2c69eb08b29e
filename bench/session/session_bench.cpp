// The control-message round trip of a live session (Ping out through the session's queue and
// writer, Pong back through the partner's reader, engine channel and writer) beside a raw QUIC
// stream round trip of the same frame on loopback, measured in the same run.
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <vector>

#include "engine/capabilities.hpp"
#include "engine/handshake.hpp"
#include "net/control_frame.hpp"
#include "net/fingerprint.hpp"
#include "net/identity.hpp"
#include "net/transport.hpp"
#include "net/uuid.hpp"

namespace {

using namespace cv;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr int kRounds = 2000;
constexpr int kWarmup = 200;

const net::Identity& ida() {
  static const net::Identity id = *net::generate_identity_cert();
  return id;
}
const net::Identity& idb() {
  static const net::Identity id = *net::generate_identity_cert();
  return id;
}

struct Pair {
  net::Endpoint server, client;
  net::Connection dialled, accepted;
};

asio::awaitable<Pair> connect_pair() {
  auto scfg = *net::server_crypto_config(idb());
  auto server = *net::Endpoint::bind({asio::ip::make_address("127.0.0.1"), 0}, scfg);
  auto client = *net::Endpoint::bind({asio::ip::make_address("127.0.0.1"), 0}, std::nullopt);
  auto ccfg = *net::client_crypto_config(ida(), net::kAlpnSession);
  auto [in, out] = co_await (server.accept() && client.connect(*server.local_address(), ccfg));
  co_return Pair{server, client, *out, *in};
}

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

corvane::v1::Control ping(std::uint64_t t) {
  corvane::v1::Control c;
  c.mutable_ping()->set_t0_us(t);
  return c;
}

// Raw: one bidirectional stream, a Ping frame out, the same frame echoed back.
asio::awaitable<double> raw_rtt() {
  auto p = co_await connect_pair();
  auto ex = co_await asio::this_coro::executor;
  auto echo = [](net::Connection c) -> asio::awaitable<void> {
    auto s = co_await c.accept_bidi();
    if (!s) co_return;
    for (;;) {
      auto m = co_await net::read_frame(s->recv);
      if (!m || !co_await net::write_frame(s->send, *m)) co_return;
    }
  };
  asio::co_spawn(ex, echo(p.accepted), asio::detached);
  auto s = *co_await p.dialled.open_bidi();
  std::vector<double> samples;
  for (int i = 0; i < kRounds + kWarmup; ++i) {
    const auto t0 = Clock::now();
    auto msg = ping(static_cast<std::uint64_t>(i));
    (void)co_await net::write_frame(s.send, msg);
    (void)co_await net::read_frame(s.recv);
    if (i >= kWarmup) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  p.dialled.close(0, "done");
  co_return median_us(std::move(samples));
}

// Session: the Hello exchange on both sides, then Ping through one handle and Pong through the
// other, each side's messages arriving as engine events.
asio::awaitable<double> session_rtt() {
  auto p = co_await connect_pair();
  auto ex = co_await asio::this_coro::executor;
  auto [tx_a, rx_a] = engine::EventChannel::create();
  auto [tx_b, rx_b] = engine::EventChannel::create();
  const std::string a_id = net::to_string(ida().device_id), b_id = net::to_string(idb().device_id);
  auto hello = [](const std::string& id) {
    corvane::v1::Control c;
    c.mutable_hello()->set_device_id(id);
    c.mutable_hello()->set_proto_version(engine::kProtoVersion);
    return c;
  };
  engine::ConnectedPeer to_b{engine::PeerInfo{b_id, "B", {}, {}, net::hex_encode(idb().fingerprint)}, p.dialled, true};
  engine::ConnectedPeer to_a{engine::PeerInfo{a_id, "A", {}, {}, net::hex_encode(ida().fingerprint)}, p.accepted, false};
  auto ha = hello(a_id), hb = hello(b_id);
  engine::SessionContext ca{ex, tx_a}, cb{ex, tx_b};
  auto dial = engine::session_handshake(std::move(to_b), std::move(ha), 1, std::move(ca));
  auto accept = engine::session_handshake(std::move(to_a), std::move(hb), 2, std::move(cb));
  auto [a, b] = co_await (std::move(dial) && std::move(accept));
  if (!a || !b) {
    fmt::print("session handshake failed: {}\n", !a ? a.error().display() : b.error().display());
    co_return 0;
  }
  auto responder = [](std::shared_ptr<engine::SessionHandle> h, engine::EventReceiver rx) -> asio::awaitable<void> {
    while (auto ev = co_await rx.recv()) {
      auto* c = std::get_if<engine::ev::Control>(&*ev);
      if (!c || !c->msg.has_ping()) continue;
      corvane::v1::Control pong;
      pong.mutable_pong()->set_t0_us(c->msg.ping().t0_us());
      h->send_control(std::move(pong));
    }
  };
  asio::co_spawn(ex, responder(*b, std::move(rx_b)), asio::detached);
  std::vector<double> samples;
  for (int i = 0; i < kRounds + kWarmup; ++i) {
    const auto t0 = Clock::now();
    (*a)->send_control(ping(static_cast<std::uint64_t>(i)));
    for (;;) {
      auto ev = co_await rx_a.recv();
      if (!ev) co_return 0;
      if (auto* c = std::get_if<engine::ev::Control>(&*ev); c && c->msg.has_pong()) break;
    }
    if (i >= kWarmup) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  p.dialled.close(0, "done");
  rx_a.close();
  co_return median_us(std::move(samples));
}

// Runs one measurement and returns as soon as it has its figure: the endpoints' and sessions'
// own tasks would keep the context busy until its time limit otherwise.
template <class F>
double run(F f) {
  double r = 0;
  asio::io_context ctx;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    r = co_await f();
    ctx.stop();
  }, asio::detached);
  ctx.run_for(std::chrono::seconds(120));
  return r;
}

}  // namespace

int main() {
  const double raw = run(raw_rtt);
  fmt::print("raw QUIC stream round trip (same frame): median {:.1f} us\n", raw);
  std::fflush(stdout);
  const double session = run(session_rtt);
  fmt::print("control round trip on a live session: median {:.1f} us over {} rounds\n", session, kRounds);
  fmt::print("ratio session / raw: {:.2f}\n", raw > 0 ? session / raw : 0.0);
  return 0;
}
