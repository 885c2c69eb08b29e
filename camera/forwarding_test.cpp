#include "camera/forwarding.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cv::camera {
namespace {

using namespace std::chrono_literals;

struct WantCase {
  std::optional<PartnerUse> use;
  WebcamWant want;
  bool uses;
  std::uint32_t kbps;
};
class Want : public testing::TestWithParam<WantCase> {};
TEST_P(Want, SizeRateAndBitrate) {
  const auto c = GetParam();
  auto d = webcam_want(c.use);
  EXPECT_EQ(d.want, c.want);
  EXPECT_EQ(d.laptop_uses, c.uses);
  EXPECT_EQ(camera_bitrate_kbps(0, d.want), c.kbps);
}
INSTANTIATE_TEST_SUITE_P(
    Table, Want,
    testing::Values(WantCase{std::nullopt, {1280, 720, 30}, false, 2488},
                    WantCase{PartnerUse{true, 640, 360, 30}, {640, 360, 30}, true, 622},
                    WantCase{PartnerUse{true, 1920, 1080, 30}, {1920, 1080, 30}, true, 5598},
                    WantCase{PartnerUse{true, 1920, 1080, 60}, {1920, 1080, 60}, true, 8000},
                    WantCase{PartnerUse{true, 3840, 2160, 120}, {1920, 1080, 60}, true, 8000},
                    WantCase{PartnerUse{true, 0, 720, 30}, {1280, 720, 30}, true, 2488},  // in use, no size
                    WantCase{PartnerUse{false, 640, 360, 30}, {1280, 720, 30}, false, 2488},
                    WantCase{PartnerUse{true, 0xFFFFFFFF, 0xFFFFFFFF, 1000}, {1080, 1080, 60}, true, 6298},
                    WantCase{PartnerUse{true, 1, 1, 0}, {2, 2, 1}, true, 500},
                    WantCase{PartnerUse{true, 0xFFFFFFFF, 1, 30}, {1920, 2, 30}, true, 500},
                    WantCase{PartnerUse{true, 641, 361, 30}, {640, 360, 30}, true, 622}));

TEST(Bitrate, ConfiguredRateIsUsedAsItIs) {
  EXPECT_EQ(camera_bitrate_kbps(123, {1920, 1080, 60}), 123u);
  EXPECT_EQ(camera_bitrate_kbps(90000, {2, 2, 1}), 90000u);
}

TEST(SenderRetry, WaitDoublesToTenSecondsAndResets) {
  SenderRetry r;
  const SenderRetry::clock::time_point t{};
  const std::chrono::seconds want[] = {1s, 2s, 4s, 8s, 10s, 10s};
  for (auto w : want) {
    EXPECT_EQ(r.failed(t), t + w);
    EXPECT_FALSE(r.take_due(t + w - 1ms));
    EXPECT_TRUE(r.take_due(t + w));
    EXPECT_FALSE(r.take_due(t + w));
  }
  r.reset();
  EXPECT_EQ(r.failed(t), t + 1s);
}

TEST(KeyframeWait, KeyframeThatDecodesWithoutErrorEndsTheWait) {
  using O = KeyframeWait::Outcome;
  KeyframeWait w;
  EXPECT_FALSE(w.admits(false));
  EXPECT_TRUE(w.admits(true));
  // A decoder with one picture of delay: the keyframe gives nothing yet, the next P-frame does.
  w.decoded(true, O::NoPictureYet);
  EXPECT_TRUE(w.admits(false));
  w.decoded(false, O::Picture);
  EXPECT_FALSE(w.waiting());
  // An error waits for the next keyframe again; a P-frame without picture does not end it.
  w.decoded(false, O::Error);
  EXPECT_FALSE(w.admits(false));
  w.decoded(false, O::NoPictureYet);
  EXPECT_TRUE(w.waiting());
}

TEST(KeyframeRequestGate, AtMostOneRequestPer500Ms) {
  KeyframeRequestGate g;
  const KeyframeRequestGate::clock::time_point t{};
  EXPECT_TRUE(g.allow(t));
  EXPECT_FALSE(g.allow(t + 500ms));
  EXPECT_TRUE(g.allow(t + 501ms));
  EXPECT_FALSE(g.allow(t + 600ms));
}

// One record of a camera stream at a time: ms since start, keyframe, whether the decoder's queue
// has room; then what the task does with it.
struct SkipStep {
  int at_ms;
  bool key;
  bool room;
  bool offered;
  bool request;
};
TEST(StreamSkip, AKeyframeLostToAFullQueueIsAskedForAgain) {
  const std::vector<SkipStep> steps{
      {0, true, true, true, false},
      {33, false, true, true, false},
      {66, false, false, true, true},    // the queue is full: skip, ask for a keyframe
      {100, false, true, false, false},  // dropped; asked 34 ms ago
      {133, true, false, true, false},   // the keyframe meets a full queue too; asked 67 ms ago
      {166, false, true, false, false},
      {566, false, true, false, false},  // 500 ms exactly: not yet
      {600, false, true, false, true},   // a new request, or the stream would stay dark
      {633, false, true, false, false},
      {666, true, true, true, false},    // the keyframe fits: pictures again
      {700, false, true, true, false},
  };
  StreamSkip skip;
  const auto t0 = StreamSkip::clock::time_point{} + 1h;
  for (const auto& st : steps) {
    const auto now = t0 + std::chrono::milliseconds(st.at_ms);
    const bool admitted = skip.admits(st.key);
    EXPECT_EQ(admitted, st.offered) << st.at_ms;
    const bool asked = admitted ? skip.offered(st.room, now) : skip.dropped(now);
    EXPECT_EQ(asked, st.request) << st.at_ms;
  }
  EXPECT_FALSE(skip.skipping());
}

}  // namespace
}  // namespace cv::camera
