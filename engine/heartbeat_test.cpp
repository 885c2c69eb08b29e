#include <gtest/gtest.h>

#include "engine/loop.hpp"
#include "engine/ops.hpp"
#include "engine/test_support.hpp"

namespace cv::engine {
namespace {

using namespace std::chrono_literals;
using test::Harness;
using test::RecordingSession;

void tick(Harness& h) {
  h.clock.advance(250ms);
  handle_engine_event(h.e(), EngineEvent(ev::Tick{}));
}

corvane::v1::Control pong_for(const corvane::v1::Control& ping) {
  corvane::v1::Control c;
  c.mutable_pong()->set_t0_us(ping.ping().t0_us());
  c.mutable_pong()->set_t1_us(ping.ping().t0_us() + 5);
  return c;
}

TEST(Heartbeat, SilentPartnerTurnsDegradedThenIsDropped) {
  Harness h;
  h.e().logon_mode = true;
  auto s = std::make_shared<RecordingSession>(9);
  h.attach_session(s);
  // 1.0 s: still connected.
  for (int i = 0; i < 4; ++i) tick(h);
  EXPECT_EQ(h.e().phase, Phase::Connected);
  // 1.25 s: degraded.
  tick(h);
  EXPECT_EQ(h.e().phase, Phase::Degraded);
  // Up to 3.0 s the session stays.
  for (int i = 0; i < 7; ++i) tick(h);
  ASSERT_TRUE(h.e().session.has_value());
  // The first tick after 3 s drops it: Goodbye queued before the close.
  tick(h);
  EXPECT_FALSE(h.e().session.has_value());
  ASSERT_FALSE(s->sent.empty());
  EXPECT_EQ(s->sent.back().goodbye().reason(), "heartbeat timeout");
  ASSERT_EQ(s->closes.size(), 1u);
  EXPECT_EQ(s->closes[0], (std::pair<std::uint32_t, std::string>{0, "heartbeat timeout"}));
  EXPECT_EQ(h.e().last_connect_error, "heartbeat timeout");
  // Pings went out on even ticks only: 12 ticks before the drop give 6.
  const auto pings = std::ranges::count_if(s->sent, [](const auto& c) { return c.has_ping(); });
  EXPECT_EQ(pings, 6);
}

TEST(Heartbeat, APongBringsTheStateBackToConnected) {
  Harness h;
  h.e().logon_mode = true;
  auto s = std::make_shared<RecordingSession>(4);
  h.attach_session(s);
  for (int i = 0; i < 8; ++i) tick(h);  // 2 s without an answer
  EXPECT_EQ(h.e().phase, Phase::Degraded);
  ASSERT_TRUE(s->sent.back().has_ping());
  handle_engine_event(h.e(), EngineEvent(ev::Control{pong_for(s->sent.back()), 4}));
  tick(h);
  EXPECT_EQ(h.e().phase, Phase::Connected);
  EXPECT_TRUE(h.e().last_rtt_us.has_value());
  EXPECT_EQ(h.e().rtt_ring.size(), 1u);
}

TEST(Heartbeat, PongOfAReplacedSessionIsIgnored) {
  Harness h;
  h.e().logon_mode = true;
  auto s = std::make_shared<RecordingSession>(5);
  h.attach_session(s);
  for (int i = 0; i < 8; ++i) tick(h);
  handle_engine_event(h.e(), EngineEvent(ev::Control{pong_for(s->sent.back()), 4}));
  tick(h);
  EXPECT_EQ(h.e().phase, Phase::Degraded);
}

TEST(Heartbeat, PingIsAnsweredWithPongCarryingItsTime) {
  Harness h;
  auto s = std::make_shared<RecordingSession>(2);
  h.attach_session(s);
  corvane::v1::Control ping;
  ping.mutable_ping()->set_t0_us(1234);
  handle_engine_event(h.e(), EngineEvent(ev::Control{ping, 2}));
  ASSERT_EQ(s->sent.size(), 1u);
  EXPECT_EQ(s->sent[0].pong().t0_us(), 1234u);
  // Receiving a Ping does not count as hearing the partner.
  h.clock.advance(3100ms);
  handle_engine_event(h.e(), EngineEvent(ev::Control{ping, 2}));
  heartbeat_step(h.e());
  EXPECT_FALSE(h.e().session.has_value());
}

}  // namespace
}  // namespace cv::engine
