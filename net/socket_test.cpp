// The plain-send fallback of the endpoint's UDP socket, driven through replaced system calls.
#include "net/socket.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "net/log.hpp"

namespace cv::net {
namespace {

struct ScriptedUdp : UdpSys {
  int full_result = 0;
  std::vector<int> plain_results;  // consumed in order; 0 once empty
  int full_calls = 0;
  std::vector<std::size_t> plain_sizes;
  int send_full(NativeSocket, const Transmit&) override {
    ++full_calls;
    return full_result;
  }
  int send_plain(NativeSocket, const asio::ip::udp::endpoint&, std::span<const std::uint8_t> chunk) override {
    int r = 0;
    if (!plain_results.empty()) {
      r = plain_results.front();
      plain_results.erase(plain_results.begin());
    }
    if (r == 0) plain_sizes.push_back(chunk.size());
    return r;
  }
};

class FallbackSocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%l %v");
    socket_log()->sinks().clear();
    socket_log()->sinks().push_back(sink);
    socket_log()->set_level(spdlog::level::info);
    asio::ip::udp::socket s(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sock = *FallbackSocket::create(std::move(s), clock, udp);
  }
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    for (auto& l : sink->last_formatted()) n += l.find(text) != std::string::npos;
    return n;
  }
  Transmit transmit(std::size_t len, std::optional<std::size_t> seg) {
    data.assign(len, 7);
    Transmit t;
    t.destination = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9);
    t.contents = data;
    t.segment_size = seg;
    t.ecn = 2;
    return t;
  }
  asio::io_context ctx;
  ManualClock clock;
  std::shared_ptr<ScriptedUdp> udp = std::make_shared<ScriptedUdp>();
  std::shared_ptr<FallbackSocket> sock;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::vector<std::uint8_t> data;
};

TEST_F(FallbackSocketTest, AFailedFullSendGoesOutPlainInSegmentsWithinTheSameCall) {
  udp->full_result = EINVAL;
  EXPECT_EQ(sock->try_send(transmit(2500, 1200)), SendOutcome::Sent);
  EXPECT_EQ(udp->plain_sizes, (std::vector<std::size_t>{1200, 1200, 100}));
  EXPECT_EQ(count("UDP send with source address/ECN failed, sending plain datagrams"), 1u);
}

TEST_F(FallbackSocketTest, PlainForThirtySecondsThenTheFullFormAgainWithOneWarningPerEpisode) {
  udp->full_result = EPERM;
  sock->try_send(transmit(100, std::nullopt));
  sock->try_send(transmit(100, std::nullopt));
  EXPECT_EQ(udp->full_calls, 1);  // the second went plain without trying
  clock.advance(std::chrono::seconds(29));
  sock->try_send(transmit(100, std::nullopt));
  EXPECT_EQ(udp->full_calls, 1);
  clock.advance(std::chrono::seconds(2));
  sock->try_send(transmit(100, std::nullopt));  // probing: fails again, no second warning
  EXPECT_EQ(udp->full_calls, 2);
  EXPECT_EQ(count("sending plain datagrams"), 1u);
  EXPECT_EQ(count("work again"), 0u);
  clock.advance(std::chrono::seconds(31));
  udp->full_result = 0;
  sock->try_send(transmit(100, std::nullopt));
  EXPECT_EQ(count("UDP sends with source address/ECN work again"), 1u);
  EXPECT_FALSE(sock->state().degraded);
}

TEST_F(FallbackSocketTest, WouldBlockIsReturnedOnlyForTheFirstChunk) {
  udp->full_result = EAGAIN;
  EXPECT_EQ(sock->try_send(transmit(100, std::nullopt)), SendOutcome::WouldBlock);
  EXPECT_FALSE(sock->state().degraded);
  udp->full_result = EINVAL;
  udp->plain_results = {EAGAIN};
  EXPECT_EQ(sock->try_send(transmit(2400, 1200)), SendOutcome::WouldBlock);
  udp->plain_results = {0, EAGAIN};
  EXPECT_EQ(sock->try_send(transmit(3600, 1200)), SendOutcome::Sent);  // rest left to loss recovery
  EXPECT_EQ(count("UDP send failed"), 1u);
}

TEST_F(FallbackSocketTest, PlainSendFailuresAreLoggedAtMostOnceAMinute) {
  udp->full_result = EINVAL;
  udp->plain_results = {ENOBUFS};
  sock->try_send(transmit(10, std::nullopt));
  clock.advance(std::chrono::seconds(10));
  udp->plain_results = {ENOBUFS};
  sock->try_send(transmit(10, std::nullopt));
  EXPECT_EQ(count("UDP send failed"), 1u);
  clock.advance(std::chrono::seconds(51));
  udp->plain_results = {ENOBUFS};
  sock->try_send(transmit(10, std::nullopt));
  EXPECT_EQ(count("UDP send failed"), 2u);
}

// Datagrams from the wire, taken in batches (one at a time where the system has no batch
// receive): each in its own slot with its own sender, in order, and one too large for a slot
// dropped without the slots after it slipping.
TEST_F(FallbackSocketTest, BatchReceiveKeepsEachDatagramWithItsSenderAndDropsOneTooLarge) {
  constexpr std::size_t kSlot = 2000;
  auto local = *sock->local_address();
  asio::ip::udp::socket a(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket b(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  struct Sent {
    asio::ip::udp::socket* from;
    std::size_t len;
  };
  const std::vector<Sent> sends = {{&a, 100}, {&b, 1200}, {&a, 3000}, {&b, 1}, {&a, kSlot}};
  for (std::size_t i = 0; i < sends.size(); ++i) {
    std::vector<std::uint8_t> d(sends[i].len, static_cast<std::uint8_t>(i + 1));
    sends[i].from->send_to(asio::buffer(d), local);
  }
  std::vector<std::uint8_t> buf(kSlot * FallbackSocket::kMaxReceiveBatch);
  std::array<RecvMeta, FallbackSocket::kMaxReceiveBatch> metas;
  std::vector<std::pair<std::size_t, asio::ip::udp::endpoint>> got;  // datagram number and sender
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    const std::size_t n = sock->try_recv_batch(buf, kSlot, metas);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* slot = buf.data() + i * kSlot;
      const std::size_t number = slot[0] - 1u;
      ASSERT_LT(number, sends.size());
      EXPECT_EQ(metas[i].len, sends[number].len);
      EXPECT_TRUE(std::all_of(slot, slot + metas[i].len, [&](std::uint8_t x) { return x == slot[0]; }));
      EXPECT_EQ(metas[i].dst_ip, local.address());
      got.emplace_back(number, metas[i].source);
    }
  }
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::size_t> order = {got[0].first, got[1].first, got[2].first, got[3].first};
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 3, 4}));  // the 3000-byte one is dropped
  for (auto& [number, from] : got) EXPECT_EQ(from, sends[number].from->local_endpoint());
  EXPECT_EQ(sock->try_recv_batch(buf, kSlot, metas), 0u);
}

}  // namespace
}  // namespace cv::net
