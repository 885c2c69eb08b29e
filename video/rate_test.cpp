#include "video/rate.hpp"

#include <gtest/gtest.h>

namespace cv::video {
namespace {

RateReport loss(float pct) { return {pct, 10, 1, 1, 60}; }
RateReport good() { return {0, 10, 1, 1, 60}; }

TEST(RateControl, CutsWaitForTheirIntervalAndGrowTheHold) {
  auto s = RateController::starting_at(120'000);
  struct Step {
    std::uint64_t now;
    RateReport report;
    std::uint32_t kbps;
    bool changed;
    std::uint32_t hold;
  };
  const std::vector<Step> steps = {
      {0, loss(5), 78'000, true, 5},
      {500, loss(5), 78'000, false, 5},
      {1'000, loss(5), 50'700, true, 7},
      {2'000, loss(1), 43'095, true, 9},    // light loss: x 0.85
      {3'000, loss(0.4f), 43'095, false, 9}, // below the light threshold: a good report
      {4'000, loss(30), 40'000, true, 11},   // never below the floor
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.now);
    const auto d = adapt_stream_rate(s, st.now, st.report);
    EXPECT_EQ(d.kbps, st.kbps);
    EXPECT_EQ(d.kbps_changed, st.changed);
    EXPECT_EQ(s.hold, st.hold);
  }
}

TEST(RateControl, LatencyCongestionAgainstTheBaseline) {
  auto s = RateController::starting_at(100'000);
  adapt_stream_rate(s, 0, {0, 10, 1, 1, 60});
  EXPECT_FALSE(adapt_stream_rate(s, 1'000, {0, 19, 1, 1, 60}).kbps_changed);  // 19 is not above 10 x 1.5 + 4
  EXPECT_EQ(adapt_stream_rate(s, 2'000, {0, 20, 1, 1, 60}).kbps, 85'000);
  // No round trip: no baseline change, no latency cut.
  auto t = RateController::starting_at(100'000);
  adapt_stream_rate(t, 0, {0, 0, 1, 1, 60});
  EXPECT_FALSE(t.min_rtt_ms);
}

TEST(RateControl, RaisesAfterTheHoldAndShrinkIt) {
  auto s = RateController::starting_at(120'000);
  EXPECT_FALSE(adapt_stream_rate(s, 1'000, good()).kbps_changed);
  EXPECT_FALSE(adapt_stream_rate(s, 2'000, good()).kbps_changed);
  EXPECT_EQ(adapt_stream_rate(s, 3'000, good()).kbps, 132'000);
  EXPECT_EQ(adapt_stream_rate(s, 3'500, good()).kbps, 132'000);  // not a second after the last raise
  EXPECT_EQ(adapt_stream_rate(s, 4'500, good()).kbps, 144'000);
  EXPECT_EQ(s.hold, 3u);

  // After a cut (hold 5), one good report a second: the tenth in a row lowers the hold to 4.
  adapt_stream_rate(s, 5'000, loss(1));
  ASSERT_EQ(s.hold, 5u);
  for (int i = 1; i <= 10; ++i) {
    adapt_stream_rate(s, 5'000 + 1'000 * i, good());
    EXPECT_EQ(s.hold, i < 10 ? 5u : 4u) << i;
  }
}

TEST(RateControl, SlownessBlocksRaisesOnlyAndTheCeilingHolds) {
  struct Case {
    float enc, dec;
    std::uint32_t fps;
    bool raised;
  };
  for (const auto& c : std::vector<Case>{{16, 0, 60, false}, {15.8f, 0, 60, true}, {0, 8, 120, false},
                                         {50, 50, 0, true}}) {
    auto s = RateController::starting_at(120'000);
    s.good_reports = 5;
    EXPECT_EQ(adapt_stream_rate(s, 10'000, {0, 0, c.enc, c.dec, c.fps}).kbps_changed, c.raised)
        << c.enc << " " << c.dec << " " << c.fps;
  }
  auto slow = RateController::starting_at(120'000);
  EXPECT_EQ(adapt_stream_rate(slow, 0, {5, 0, 100, 100, 60}).kbps, 78'000);  // slow and lossy: still a cut

  auto top = RateController::starting_at(400'000);
  EXPECT_EQ(top.kbps, 300'000);
  top.good_reports = 5;
  EXPECT_FALSE(adapt_stream_rate(top, 10'000, good()).kbps_changed);
}

}  // namespace
}  // namespace cv::video
