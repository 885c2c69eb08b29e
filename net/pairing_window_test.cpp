#include "net/pairing_window.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

using namespace cv::net;
using namespace std::chrono_literals;
using cv::ManualClock;

TEST(PairingCode, DrawBoundaryAndFormat) {
  struct Case {
    std::uint32_t v;
    std::optional<std::string> code;
  } cases[] = {
      {0, "000000"},
      {4295, "000001"},            // 4295 * 10^6 = 2^32 + 32704
      {180389, "000042"},          // low half 373568
      {180388, std::nullopt},      // low half 4294340864: past the bound
      {0xFFFFFFFFu, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_code_from_draw(c.v), c.code) << c.v;

  // The draws whose low half sits exactly on either side of the bound.
  int seen_edge = 0;
  for (std::uint64_t v = 0; v <= 0xFFFFFFFFull && seen_edge < 2; ++v) {
    const std::uint32_t low = static_cast<std::uint32_t>(v * 1'000'000u);
    if (low == 0xF423FFFFu) {
      EXPECT_TRUE(pairing_code_from_draw(static_cast<std::uint32_t>(v)));
      ++seen_edge;
    } else if (low == 0xF4240000u) {
      EXPECT_FALSE(pairing_code_from_draw(static_cast<std::uint32_t>(v)));
      ++seen_edge;
    }
  }
  EXPECT_EQ(seen_edge, 2);
}

// Every code must come from exactly as many draws as every other: count, for a spread of
// codes, the accepted draws among all draws whose high half is that code.
TEST(PairingCode, EveryCodeIsEquallyLikely) {
  std::vector<std::uint32_t> codes = {0, 1, 42, 999998, 999999};
  for (std::uint32_t k = 3; k < 1'000'000; k += 4999) codes.push_back(k);
  for (std::uint32_t k : codes) {
    const std::uint64_t first = (static_cast<std::uint64_t>(k) << 32) / 1'000'000 + 1;
    const std::uint64_t last = ((static_cast<std::uint64_t>(k) + 1) << 32) / 1'000'000 + 1;
    int accepted = 0;
    for (std::uint64_t v = first - 1; v < last && v <= 0xFFFFFFFFull; ++v) {
      auto code = pairing_code_from_draw(static_cast<std::uint32_t>(v));
      if (!code) continue;
      if (std::stoul(*code) == k) ++accepted;
    }
    EXPECT_EQ(accepted, 4096) << k;
  }
  for (int i = 0; i < 200; ++i) {
    auto code = generate_pairing_code();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST(PairingWindow, ExpiryAndSecondsLeft) {
  ManualClock clock;
  PairingWindow w("123456", clock);
  EXPECT_EQ(w.code(), "123456");
  EXPECT_EQ(w.seconds_left(), 120u);
  clock.advance(1ms);
  EXPECT_EQ(w.seconds_left(), 119u);
  clock.advance(120s - 2ms);
  EXPECT_TRUE(w.check());
  clock.advance(1ms);  // exactly 120 s
  auto r = w.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "pairing failed: Code abgelaufen");
  EXPECT_EQ(w.seconds_left(), 0u);
  // Expired and used: expiry wins.
  w.mark_used();
  EXPECT_EQ(w.check().error().display(), "pairing failed: Code abgelaufen");
}

TEST(PairingWindow, LockoutAfterThirdFailure) {
  ManualClock clock;
  PairingWindow w("000042", clock);
  w.record_failure();
  w.record_failure();
  EXPECT_TRUE(w.check());
  w.record_failure();
  auto r = w.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "pairing is locked for 60 s after too many wrong codes");
  clock.advance(59500ms);
  EXPECT_EQ(w.check().error().display(), "pairing is locked for 1 s after too many wrong codes");
  clock.advance(500ms);
  EXPECT_TRUE(w.check());
  // The count started again from zero: two more failures do not lock, the third does.
  w.record_failure();
  w.record_failure();
  EXPECT_TRUE(w.check());
  w.record_failure();
  EXPECT_EQ(w.check().error().kind, NetError::Kind::Locked);
  w.mark_used();
  EXPECT_EQ(w.check().error().display(), "pairing failed: Code bereits verwendet");
}

TEST(PairingWindow, NoWindowMeansExpired) {
  auto r = begin_pairing_guess(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "pairing failed: Code abgelaufen");
}

// Parallel guesses share the same three strikes: a fourth cannot start while three are still
// being checked, and their failures lock the window.
TEST(PairingWindow, ParallelAttemptsShareTheStrikes) {
  ManualClock clock;
  PairingWindow w("111111", clock);
  std::vector<PairingWindow::Guess> running;
  for (int i = 0; i < 3; ++i) {
    auto a = begin_pairing_guess(&w);
    ASSERT_TRUE(a) << i;
    running.push_back(std::move(*a));
  }
  // No code was wrong yet: the fourth is told that others are being checked, not that the
  // window is locked, and a connection arriving meanwhile still passes the plain check.
  EXPECT_EQ(begin_pairing_guess(&w).error().display(), "pairing failed: Ein anderer Code wird gerade geprüft");
  EXPECT_TRUE(w.check());
  running[0].failed();
  running[1].failed();
  EXPECT_EQ(begin_pairing_guess(&w).error().display(), "pairing failed: Ein anderer Code wird gerade geprüft");
  EXPECT_TRUE(w.check()) << "two wrong codes lock nothing";
  running[2].failed();
  EXPECT_EQ(begin_pairing_guess(&w).error().display(), "pairing is locked for 60 s after too many wrong codes");

  // A guess dropped without an outcome frees its strike; one that succeeded uses the code.
  clock.advance(60s);
  { auto dropped = begin_pairing_guess(&w); ASSERT_TRUE(dropped); }
  auto ok = begin_pairing_guess(&w);
  ASSERT_TRUE(ok);
  ok->succeeded();
  EXPECT_EQ(begin_pairing_guess(&w).error().display(), "pairing failed: Code bereits verwendet");
}

TEST(PairingWindow, ThreadsNeverGetMoreThanThreeGuesses) {
  ManualClock clock;
  PairingWindow w("222222", clock);
  std::atomic<int> guesses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (auto a = w.begin_guess()) {
          ++guesses;
          a->failed();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(guesses.load(), 3);
}

// Strikes already counted leave fewer guesses to run at once: after two wrong codes only one
// guess may be in flight, and its failure locks.
TEST(PairingWindow, CountedStrikesNarrowTheGuessesInFlight) {
  ManualClock clock;
  PairingWindow w("333333", clock);
  w.record_failure();
  w.record_failure();
  auto one = w.begin_guess();
  ASSERT_TRUE(one);
  EXPECT_EQ(w.begin_guess().error().display(), "pairing failed: Ein anderer Code wird gerade geprüft");
  // A plain check (what a connection meets on arrival) is not refused by a running guess.
  EXPECT_TRUE(w.check());
  one->failed();
  EXPECT_EQ(w.begin_guess().error().display(), "pairing is locked for 60 s after too many wrong codes");
}

// Refusals of one burst are reported once; a burst ends after a quiet gap, and one that goes on
// is reported again a minute later with the count of the refusals in between.
TEST(PairingWindow, RefusalsAreReportedOncePerBurst) {
  ManualClock clock;
  PairingWindow w("444444", clock);
  EXPECT_EQ(w.note_refusal(), std::optional<std::uint64_t>(1));
  int reported = 0;
  std::uint64_t counted = 0;
  // A stranger that reconnects every 5 s for five minutes: one burst.
  for (int i = 0; i < 60; ++i) {
    clock.advance(5s);
    if (auto r = w.note_refusal()) {
      ++reported;
      counted += *r;
    }
  }
  EXPECT_EQ(reported, 5);    // once a minute
  EXPECT_EQ(counted, 60u);   // every refusal in some report
  clock.advance(kRefusalBurstGap - 1ms);
  EXPECT_FALSE(w.note_refusal());
  clock.advance(kRefusalBurstGap);  // quiet long enough: a new burst
  EXPECT_EQ(w.note_refusal(), std::optional<std::uint64_t>(2));
  EXPECT_FALSE(w.note_refusal());
}
