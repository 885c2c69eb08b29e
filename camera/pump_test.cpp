#include "camera/pump.hpp"

#include <gtest/gtest.h>

#include "camera/mem_section_for_test.hpp"

#include <cstring>
#include <memory>

namespace cv::camera {
namespace {

using namespace std::chrono_literals;

using Mem = test::MemSection;

struct RateCase {
  std::uint32_t num, den;
  std::int64_t interval_ns, duration;
};
class Rate : public testing::TestWithParam<RateCase> {};
TEST_P(Rate, IntervalAndDuration) {
  const auto c = GetParam();
  const auto iv = frame_interval(c.num, c.den);
  EXPECT_EQ(iv.count(), c.interval_ns);
  EXPECT_EQ(sample_duration_100ns(iv), c.duration);
}
INSTANTIATE_TEST_SUITE_P(Table, Rate,
                         testing::Values(RateCase{30, 1, 33'333'333, 333'333}, RateCase{1000, 1, 5'000'000, 50'000},
                                         RateCase{1, 2, 1'000'000'000, 10'000'000},
                                         RateCase{30000, 1001, 33'366'666, 333'666}, RateCase{0, 0, 1'000'000'000, 10'000'000}));

TEST(Rate, WantedFpsIsWholeAndAtLeastOne) {
  EXPECT_EQ(wanted_fps(30000, 1001), 29u);
  EXPECT_EQ(wanted_fps(1, 2), 1u);
  EXPECT_EQ(wanted_fps(60, 0), 60u);
}

TEST(PumpPacer, FollowsTheScheduleAndRestartsWhenFarBehind) {
  const PumpPacer::clock::time_point t0{};
  PumpPacer p(t0);
  p.advance(t0 + 5ms, 33ms);
  EXPECT_EQ(p.due(), t0 + 33ms);
  p.advance(t0 + 33ms + 66ms, 33ms);  // exactly two intervals late: keeps the schedule
  EXPECT_EQ(p.due(), t0 + 66ms);
  p.advance(t0 + 200ms, 33ms);        // more than two late: a fresh schedule, no burst
  EXPECT_EQ(p.due(), t0 + 233ms);
}

TEST(ReportConsumer, WritesTheConsumerFieldsAndReadsTheProducer) {
  Mem m;
  EXPECT_EQ(report_consumer(nullptr, 640, 360, 30, 1, 10), PictureState::Idle);
  m.shm.set_picture_state(PictureState::Waiting);
  m.shm.set_producer_heartbeat(8000);
  EXPECT_EQ(report_consumer(&m.shm, 640, 360, 30000, 1001, 10'000), PictureState::Waiting);
  EXPECT_EQ(m.shm.load32(offset::wanted_fps), 29u);
  EXPECT_EQ(m.shm.load64(offset::consumer_heartbeat), 10'000u);
  EXPECT_EQ(report_consumer(&m.shm, 640, 360, 30, 1, 10'001), PictureState::Idle);  // 2001 ms old
}

void publish_flat(CameraShm& shm, std::uint32_t w, std::uint32_t h, std::uint8_t luma) {
  auto slot = shm.begin_picture();
  std::memset(slot.pixels.data(), luma, std::size_t{w} * h);
  std::memset(slot.pixels.data() + std::size_t{w} * h, 128, std::size_t{w} * h / 2);
  shm.publish_picture(slot, w, h, 0, 1);
}

TEST(PictureChooser, WithoutSectionIdlePlaceholderAndNoCounter) {
  PictureChooser c;
  auto ch = c.choose(nullptr, PictureState::Idle, 640, 360);
  ASSERT_TRUE(ch.picture);
  EXPECT_EQ((*ch.picture)[0], 53);
  EXPECT_EQ((*ch.picture)[280 * 640 + 310], 116);  // grey dot
  EXPECT_EQ(ch.log_state, PictureState::Idle);
  EXPECT_EQ(c.choose(nullptr, PictureState::Idle, 640, 360).log_state, std::nullopt);  // logged once
}

TEST(PictureChooser, LivePictureIsScaledThenRepeatedThenPlaceholderWhenStateChanges) {
  Mem m;
  PictureChooser c;
  publish_flat(m.shm, 320, 180, 200);
  auto first = c.choose(&m.shm, PictureState::Streaming, 640, 360);
  EXPECT_TRUE(first.live);
  EXPECT_EQ(first.picture->size(), 640u * 360 * 3 / 2);
  EXPECT_EQ((*first.picture)[0], 200);
  EXPECT_EQ((*first.picture)[640 * 360 - 1], 200);
  EXPECT_EQ(m.shm.load32(offset::delivered_count), 1u);
  // Nothing new: the same live picture again.
  auto again = c.choose(&m.shm, PictureState::Streaming, 640, 360);
  EXPECT_FALSE(again.live);
  EXPECT_EQ((*again.picture)[0], 200);
  EXPECT_EQ(m.shm.load32(offset::placeholder_count), 1u);
  // Waiting: the placeholder with the orange dot.
  auto waiting = c.choose(&m.shm, PictureState::Waiting, 640, 360);
  EXPECT_EQ((*waiting.picture)[0], 53);
  EXPECT_EQ((*waiting.picture)[280 * 640 + 310], 147);
  EXPECT_EQ(waiting.log_state, PictureState::Waiting);
  // Streaming again with no new picture: no live picture to repeat, so the idle look.
  auto idle = c.choose(&m.shm, PictureState::Streaming, 640, 360);
  EXPECT_EQ((*idle.picture)[280 * 640 + 310], 116);
  EXPECT_EQ(c.content(), PictureChooser::Content::IdleLook);
  publish_flat(m.shm, 640, 360, 90);
  EXPECT_EQ((*c.choose(&m.shm, PictureState::Streaming, 640, 360).picture)[0], 90);
  EXPECT_EQ(c.last_seq(), 2u);
}

TEST(PictureChooser, SizeChangeRedrawsThePlaceholder) {
  PictureChooser c;
  c.choose(nullptr, PictureState::Idle, 640, 360);
  auto big = c.choose(nullptr, PictureState::Idle, 1280, 720);
  EXPECT_EQ(big.picture->size(), 1280u * 720 * 3 / 2);
  EXPECT_EQ((*big.picture)[250 * 1280 + 470], 196);
}

TEST(PictureChooser, EndClearsTheHeartbeat) {
  Mem m;
  report_consumer(&m.shm, 640, 360, 30, 1, 500);
  PictureChooser::end(&m.shm);
  EXPECT_EQ(m.shm.load64(offset::consumer_heartbeat), 0u);
}

}  // namespace
}  // namespace cv::camera
