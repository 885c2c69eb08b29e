#pragma once
// Helpers for the transport tests: run a coroutine to completion with a deadline, race an
// operation against a timer, and make QUIC or in-memory connection pairs.
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "net/testing/fake_transport.hpp"
#include "net/identity.hpp"
#include "net/transport.hpp"

namespace cv::net::testing {

// Runs `body` on a fresh io_context; a test that does not finish within `limit` fails instead of hanging.
template <class F>
void run_async(F body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context ctx;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    ctx.stop();
  });
  asio::steady_timer guard(ctx, limit);
  guard.async_wait([&](const asio::error_code& ec) {
    if (!ec) ctx.stop();
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(finished) << "test coroutine did not finish in time";
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The result of `op`, or nothing when `d` passes first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds d, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || t.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

inline const Identity& identity_a() {
  static const Identity id = *generate_identity_cert();
  return id;
}
inline const Identity& identity_b() {
  static const Identity id = *generate_identity_cert();
  return id;
}

inline asio::ip::udp::endpoint loopback(unsigned short port = 0) {
  return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// Two connected ends and whatever keeps them alive.
struct ConnPair {
  Connection client;
  Connection server;
  std::function<void(bool)> silence_server;
  std::shared_ptr<void> keep;
};

struct QuicPairMaker {
  static constexpr const char* name = "quic";
  static asio::awaitable<ConnPair> make(TransportSettings ts) {
    auto server_cfg = server_crypto_config(identity_b());
    EXPECT_TRUE(server_cfg);
    server_cfg->transport = ts;
    auto server = Endpoint::bind(loopback(), *server_cfg);
    EXPECT_TRUE(server);
    auto client = Endpoint::bind(loopback(), std::nullopt);
    EXPECT_TRUE(client);
    auto client_cfg = client_crypto_config(identity_a(), kAlpnSession);
    client_cfg->transport = ts;
    auto addr = *server->local_address();
    using namespace asio::experimental::awaitable_operators;
    auto [accepted, connected] = co_await (server->accept() && client->connect(addr, *client_cfg));
    EXPECT_TRUE(accepted.has_value());
    EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().display());
    ConnPair p;
    p.client = *connected;
    p.server = *accepted;
    auto eps = std::make_shared<std::pair<Endpoint, Endpoint>>(*server, *client);
    p.silence_server = [eps](bool s) { eps->first.set_silenced(s); };
    p.keep = eps;
    co_return p;
  }
};

struct FakePairMaker {
  static constexpr const char* name = "fake";
  static asio::awaitable<ConnPair> make(TransportSettings ts) {
    FakeLinkOptions o;
    o.settings = ts;
    auto link = std::make_shared<FakeLink>(o);
    ConnPair p;
    p.client = std::move(link->client);
    p.server = std::move(link->server);
    p.silence_server = [link](bool s) { link->set_server_silenced(s); };
    p.keep = link;
    co_return p;
  }
};

inline std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace cv::net::testing
