#include "video/pacing.hpp"

#include <gtest/gtest.h>

#include "video/capture_policy.hpp"
#include "video/log_limit.hpp"

namespace cv::video {
namespace {

TEST(CaptureTiming, TicksToMicrosecondsDoNotOverflow) {
  constexpr std::uint64_t f = 10'000'000;  // 10 MHz
  EXPECT_EQ(ticks_to_us(12'345'678, f), 1'234'567u);
  // 30 days of ticks: ticks x 10^6 is far beyond 64 bits.
  const std::uint64_t month = 30ull * 24 * 3600 * f + 7;
  EXPECT_EQ(ticks_to_us(month, f), 30ull * 24 * 3600 * 1'000'000);
  EXPECT_EQ(ticks_to_us(UINT64_MAX, 3), UINT64_MAX / 3 * 1'000'000 + 0);
  EXPECT_EQ(ticks_to_us(2'999'999, 3'000'000), 999'999u);
  EXPECT_EQ(ticks_to_us(5, 0), 0u);
}

TEST(CaptureTiming, PacerKeepsItsCadenceAndRestartsWhenLate) {
  EXPECT_EQ(frame_interval_us(30), 33'333u);
  EXPECT_EQ(frame_interval_us(0), 1'000'000u);
  FramePacer p(30);
  // Pictures every 10 ms: each is due only at its slot, so one in three or four goes out.
  std::vector<std::uint64_t> sent;
  for (std::uint64_t t = 1'000'000; t < 1'200'000; t += 10'000)
    if (p.due(t)) {
      p.delivered(t);
      sent.push_back(t);
    }
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], 1'000'000u);  // the first picture is due at once
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i] - sent[i - 1], 30'000u);
    EXPECT_LE(sent[i] - sent[i - 1], 40'000u);
  }
  // 100 ms late: the next slot is an interval from now, not a burst to catch up.
  const std::uint64_t late = p.next_due_us() + 100'000;
  ASSERT_TRUE(p.due(late));
  p.delivered(late);
  EXPECT_EQ(p.next_due_us(), late + 33'333);
  EXPECT_FALSE(p.due(late + 33'332));
}

TEST(CapturePolicy, ReopenDevicesNoticesAndLogLines) {
  EXPECT_TRUE(reopen_uses_new_device(1, true));
  EXPECT_FALSE(reopen_uses_new_device(9, false));
  EXPECT_TRUE(reopen_uses_new_device(10, false));
  EXPECT_TRUE(reopen_uses_new_device(20, false));

  ReopenEpisode e(1'000'000);
  EXPECT_FALSE(e.notice_after_failure(1'900'000, kAccessDenied, "x"));
  EXPECT_FALSE(e.notice_after_failure(2'000'000, kAccessDenied, "x"));  // not more than 1 s yet
  EXPECT_EQ(e.notice_after_failure(2'000'001, kAccessDenied, "x"),
            "Der Laptop zeigt gerade den Sperrbildschirm oder eine Sicherheitsabfrage (UAC)");
  EXPECT_FALSE(e.notice_after_failure(9'000'000, kAccessDenied, "x"));  // once per episode
  // Secure-desktop pictures withdrew it; when they fail and re-opening still fails, the user
  // is told again, a second later, rather than left with a still picture and no word.
  e.notice_withdrawn(10'000'000);
  EXPECT_FALSE(e.notice_sent());
  EXPECT_FALSE(e.notice_after_failure(11'000'000, kAccessDenied, "x"));
  EXPECT_TRUE(e.notice_after_failure(11'000'001, kAccessDenied, "x"));
  EXPECT_TRUE(e.notice_sent());
  EXPECT_EQ(capture_notice_text(5, "os error 0x5: gone"),
            "Die Bildschirmaufnahme am Laptop ist unterbrochen (os error 0x5: gone)");

  EXPECT_TRUE(e.should_log_failure(1'000'000));
  EXPECT_FALSE(e.should_log_failure(3'000'000));
  EXPECT_TRUE(e.should_log_failure(3'000'001));

  EXPECT_TRUE(access_loss_is_silent(true, 2'000'000, 0));
  EXPECT_FALSE(access_loss_is_silent(true, 5'000'001, 0));
  EXPECT_FALSE(access_loss_is_silent(false, 1, 0));
}

TEST(CapturePolicy, LogLimiterCountsWhatItHolds) {
  LogLimiter l(1'000'000);
  std::uint64_t held = 99;
  EXPECT_TRUE(l.allow(0, held));
  EXPECT_EQ(held, 0u);
  EXPECT_FALSE(l.allow(10, held));
  EXPECT_FALSE(l.allow(999'999, held));
  EXPECT_TRUE(l.allow(1'000'000, held));
  EXPECT_EQ(held, 2u);
  EXPECT_FALSE(l.allow(5, held));  // a clock that went back holds the line
}

}  // namespace
}  // namespace cv::video
