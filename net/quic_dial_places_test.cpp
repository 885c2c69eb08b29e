// Our own dials' places on the endpoint: what a given-up or closing dial holds.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "net/quic_endpoint.hpp"
#include "net/testing/transport_test_util.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using testing::identity_a;
using testing::identity_b;
using testing::loopback;
using testing::run_async;
using testing::sleep_for;
using testing::within;

asio::awaitable<std::size_t> outgoing_places_held(const Endpoint& ep) {
  auto start = [core = ep.core()](detail::OpPtr<std::size_t> op) { op->complete(core->connection_count()); };
  co_return co_await detail::net_call<std::size_t>(std::move(start), [] { return std::size_t{0}; });
}

// A dial that its caller gives up on before its handshake completes (its time limit ran out,
// another place answered) leaves nothing behind: more given-up dials toward a place that reads
// and never answers than there are places never find the endpoint full.
TEST(QuicDialPlaces, AGivenUpDialFreesItsPlaceAtOnce) {
  run_async([]() -> asio::awaitable<void> {
    asio::ip::udp::socket silent(co_await asio::this_coro::executor, loopback());  // reads nothing, answers nothing
    const auto nowhere = silent.local_endpoint();
    EndpointLimits limits;
    limits.max_outgoing = 4;
    auto client = Endpoint::bind(loopback(), std::nullopt, limits);
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto cfg = client_crypto_config(identity_a(), kAlpnSession);
    EXPECT_TRUE(cfg);
    for (int i = 0; i < 12; ++i) {
      auto r = co_await within(60ms, client->connect(nowhere, *cfg));
      EXPECT_FALSE(r.has_value()) << "attempt " << i << " ended by itself: " << (r && !*r ? r->error().display() : "");
      EXPECT_EQ(co_await outgoing_places_held(*client), 0u) << "attempt " << i << " still holds its place";
    }
    // A dial that is not given up still gets its place and reaches a real server.
    auto scfg = server_crypto_config(identity_b());
    EXPECT_TRUE(scfg);
    auto server = Endpoint::bind(loopback(), *scfg);
    EXPECT_TRUE(server);
    auto r = co_await within(5000ms, client->connect(*server->local_address(), *cfg));
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().display() : "no answer");
  });
}

// A dial of ours that was closed waits a while for the peer's late packets; a new dial needs
// its place more, so the one only closing gives way.
TEST(QuicDialPlaces, AClosingDialGivesItsPlaceToANewOne) {
  run_async([]() -> asio::awaitable<void> {
    auto scfg = server_crypto_config(identity_b());
    EXPECT_TRUE(scfg);
    auto server = Endpoint::bind(loopback(), *scfg);
    EXPECT_TRUE(server);
    if (!server) co_return;
    EndpointLimits limits;
    limits.max_outgoing = 1;
    auto client = Endpoint::bind(loopback(), std::nullopt, limits);
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto cfg = client_crypto_config(identity_a(), kAlpnSession);
    for (int i = 0; i < 3; ++i) {
      auto r = co_await within(5000ms, client->connect(*server->local_address(), *cfg));
      EXPECT_TRUE(r && *r) << "dial " << i << ": " << (r && !*r ? r->error().display() : "no answer");
      if (!r || !*r) co_return;
      (*r)->close(0, "done");  // closing from now on, for a while
    }
  });
}

}  // namespace
}  // namespace cv::net
