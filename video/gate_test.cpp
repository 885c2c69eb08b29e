#include "video/gate.hpp"

#include <gtest/gtest.h>

namespace cv::video {
namespace {

using V = GateVerdict;

struct Step {
  std::uint32_t seq;
  bool key;
  std::uint64_t now;
  V verdict;
  bool request;
  std::uint64_t lost;
};

void run(FrameGate& g, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "seq " << s.seq << " at " << s.now);
    EXPECT_EQ(gate_frame(g, s.seq, s.key, s.now), (GateResult{s.request, s.verdict}));
    EXPECT_EQ(g.window_lost, s.lost);
  }
}

TEST(FrameGate, Sequences) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a first delta frame waits and asks at most every 250 ms",
       {{1, false, 0, V::WaitKeyframe, true, 0},
        {2, false, 100, V::WaitKeyframe, false, 0},
        {3, false, 250, V::WaitKeyframe, true, 0},
        {4, true, 260, V::Decode, false, 0}}},
      {"a gap waits for the next keyframe",
       {{5, true, 0, V::Decode, false, 0},
        {6, false, 10, V::Decode, false, 0},
        {7, false, 20, V::Decode, false, 0},
        {9, false, 30, V::WaitKeyframe, true, 1},
        {10, false, 40, V::WaitKeyframe, false, 1},
        {11, true, 50, V::Decode, false, 1},
        {13, false, 60, V::WaitKeyframe, true, 2}}},  // the request time was cleared: asks at once
      {"duplicates and stale frames change nothing",
       {{5, true, 0, V::Decode, false, 0},
        {5, false, 10, V::Duplicate, false, 0},
        {4, true, 20, V::Stale, false, 0},
        {6, false, 30, V::Decode, false, 0}}},
      {"the sequence wraps",
       {{4294967294u, true, 0, V::Decode, false, 0},
        {4294967295u, false, 10, V::Decode, false, 0},
        {0, false, 20, V::Decode, false, 0},
        {2, false, 30, V::WaitKeyframe, true, 1},
        {4294967295u, true, 40, V::Stale, false, 1},  // an older keyframe does not end the wait
        {3, false, 50, V::WaitKeyframe, false, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameGate g;
    run(g, c.steps);
    EXPECT_EQ(g.window_frames, c.steps.size());
  }
}

}  // namespace
}  // namespace cv::video
