#include "audio/tones.hpp"

#include <cmath>
#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace cv::audio {
namespace {

using namespace std::chrono;

TEST(TestTone, EnvelopeRisesHoldsFallsAndEnds) {
  TestTone tone;
  std::vector<float> out(2 * 60000);
  tone.fill(out);
  auto env_near = [&](double t_s) {  // the largest sample within 2 ms around t
    float peak = 0;
    const auto c = static_cast<std::size_t>(t_s * 48000);
    for (std::size_t i = c - 48; i < c + 48; ++i) peak = std::max(peak, std::fabs(out[2 * i]));
    return peak;
  };
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(env_near(0.025), 0.04f, 0.003f);
  for (double t : {0.06, 0.3, 0.5, 0.9, 0.94}) EXPECT_NEAR(env_near(t), 0.08f, 0.0015f) << t;
  for (std::size_t i = 48000; i < 60000; ++i) ASSERT_EQ(out[2 * i], 0.0f) << i;
  for (std::size_t i = 0; i < 60000; ++i) ASSERT_EQ(out[2 * i], out[2 * i + 1]);
  // 440 zero crossings upwards in the held second, give or take one.
  int ups = 0;
  for (std::size_t i = 1; i < 48000; ++i) ups += out[2 * (i - 1)] < 0 && out[2 * i] >= 0;
  EXPECT_NEAR(ups, 440, 1);
}

// A writer clock on simulated time: sleeping moves time to the wake-up; stalls are injected.
struct SimTime {
  steady_clock::time_point t{seconds(100)};
  std::vector<steady_clock::time_point> writes;
  std::vector<milliseconds> stall_after;  // by write index
};

struct Counting final : platform::PullSource {
  float value = 0;
  void fill(std::span<float> out) override {
    for (auto& x : out) x = value;
  }
};

std::vector<long> run_writer(std::map<std::size_t, milliseconds> stalls, std::size_t writes) {
  SimTime st;
  std::atomic<bool> stop{false};
  Counting src;
  WriterClock clock{[&] { return st.t; }, [&](steady_clock::time_point until) { st.t = std::max(st.t, until); }};
  auto write = [&](std::span<const float> mono) {
    EXPECT_EQ(mono.size(), 480u);
    st.writes.push_back(st.t);
    if (auto it = stalls.find(st.writes.size() - 1); it != stalls.end()) st.t += it->second;
    if (st.writes.size() == writes) stop = true;
  };
  virtual_mic_writer_loop(stop, src, write, clock);
  std::vector<long> ms;
  for (auto w : st.writes) ms.push_back(duration_cast<milliseconds>(w - st.writes.front()).count());
  return ms;
}

TEST(VirtualMicWriter, CatchesUpShortStallsAndGivesUpLongOnes) {
  // 50 ms stall after the third write: five ticks back to back, then the old 10 ms grid.
  EXPECT_EQ(run_writer({{2, milliseconds(50)}}, 10), (std::vector<long>{0, 10, 20, 70, 70, 70, 70, 70, 80, 90}));
  // 150 ms stall: the missed ticks are given up, one tick at once, then 10 ms from there.
  EXPECT_EQ(run_writer({{2, milliseconds(150)}}, 6), (std::vector<long>{0, 10, 20, 170, 180, 190}));
}

TEST(VirtualMicWriter, SilentSourceGivesZerosAndStopEndsIt) {
  std::atomic<bool> stop{true};
  Counting src;
  int calls = 0;
  virtual_mic_writer_loop(stop, src, [&](std::span<const float>) { ++calls; }, WriterClock::system());
  EXPECT_EQ(calls, 0);
  stop = false;
  std::vector<float> got;
  virtual_mic_writer_loop(
      stop, src,
      [&](std::span<const float> m) {
        got.assign(m.begin(), m.end());
        stop = true;
      },
      WriterClock{[] { return steady_clock::time_point{}; }, [](auto) {}});
  EXPECT_EQ(got, std::vector<float>(480, 0.0f));
}

}  // namespace
}  // namespace cv::audio
