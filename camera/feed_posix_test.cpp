#include "camera/feed.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "camera/log_drain.hpp"

namespace cv::camera {
namespace {

using namespace std::chrono_literals;
using CameraUse = platform::CameraUse;

struct FeedName {
  std::string value;
  FeedName() {
    static std::atomic<int> n{0};
    value = "/cv-camera-feed-test-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  }
  ~FeedName() { remove_section_name(value); }
};

std::shared_ptr<VirtualCameraFeed> make_feed(const std::string& name, VirtualCameraFeed::AppNamer app = {}) {
  VirtualCameraFeed::Options o;
  o.open = [name] { return CameraSection::open_or_create(name); };
  o.app_name = std::move(app);
  o.pass = 10ms;
  return VirtualCameraFeed::create(std::move(o));
}

platform::VideoFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  platform::VideoFrame f;
  f.data = std::make_shared<const std::vector<std::uint8_t>>(std::size_t{w} * h * 4, v);
  f.stride = std::uint64_t{w} * 4;
  f.width = w;
  f.height = h;
  f.timestamp = 4242;
  return f;
}

template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct TargetCase {
  std::uint32_t pw, ph;
  bool present;
  std::uint32_t ww, wh, w, h;
};
class FeedTarget : public testing::TestWithParam<TargetCase> {};
TEST_P(FeedTarget, SizeInTheSection) {
  const auto c = GetParam();
  EXPECT_EQ(feed_target_size(c.pw, c.ph, c.present, c.ww, c.wh), std::pair(c.w, c.h));
}
INSTANTIATE_TEST_SUITE_P(Table, FeedTarget,
                         testing::Values(TargetCase{1280, 720, true, 640, 360, 640, 360},
                                         TargetCase{1280, 720, false, 640, 360, 1280, 720},
                                         TargetCase{1280, 720, true, 0, 360, 1280, 720},
                                         TargetCase{2560, 1440, false, 0, 0, 1920, 1080},
                                         TargetCase{1921, 1081, false, 0, 0, 1920, 1080},
                                         TargetCase{3, 3, false, 0, 0, 2, 2}, TargetCase{1, 720, false, 0, 0, 0, 0},
                                         TargetCase{640, 360, true, 0xFFFFFFFF, 7, 1920, 6}));

TEST(VirtualCameraFeed, PicturesFollowTheConsumersWishWhileItIsFresh) {
  FeedName name;
  auto feed = make_feed(name.value);
  auto consumer = CameraSection::create(name.value);
  ASSERT_TRUE(consumer);
  auto& shm = consumer->shm();
  shm.write_consumer(640, 360, 30, tick_ms());
  feed->push_frame(solid(1280, 720, 255));
  std::vector<std::uint8_t> scratch;
  auto got = shm.read_newest_frame(0, scratch);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 640u);
  EXPECT_EQ(got->height, 360u);
  EXPECT_EQ(got->timestamp, 4242u);
  EXPECT_EQ(scratch[0], 235);  // white
  EXPECT_EQ(shm.load32(offset::picture_state), 2u);
  // A heartbeat 1600 ms old no longer counts: the picture keeps its own size.
  shm.write_consumer(640, 360, 30, tick_ms() - 1600);
  feed->push_frame(solid(1280, 720, 0));
  got = shm.read_newest_frame(got->seq, scratch);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 1280u);
  EXPECT_EQ(scratch[0], 16);  // black
  // Too narrow: nothing written; a GPU picture is ignored.
  feed->push_frame(solid(1, 720, 0));
  platform::VideoFrame gpu;
  gpu.data = std::shared_ptr<platform::GpuPicture>();
  gpu.width = 64;
  gpu.height = 64;
  feed->push_frame(gpu);
  EXPECT_EQ(shm.load64(offset::newest_seq), got->seq);
}

TEST(VirtualCameraFeed, StateChangesReachTheSectionAndAStreamWithoutPicturesGoesStale) {
  FeedName name;
  auto feed = make_feed(name.value);
  feed->set_state(platform::PictureState::Waiting);
  auto consumer = CameraSection::open_existing(name.value);
  ASSERT_TRUE(consumer) << consumer.error().message;
  auto& shm = consumer->shm();
  EXPECT_EQ(shm.load32(offset::picture_state), 1u);
  EXPECT_NE(shm.load64(offset::producer_heartbeat), 0u);
  // The same state again writes nothing. The writer's own pass (every 10 ms here) may land
  // between the mark and its reading, so one of a few tries must find the mark untouched.
  bool untouched = false;
  for (int i = 0; i < 20 && !untouched; ++i) {
    shm.store64(offset::producer_heartbeat, 1);
    feed->set_state(platform::PictureState::Waiting);
    untouched = shm.load64(offset::producer_heartbeat) == 1u;
  }
  EXPECT_TRUE(untouched) << "the same state again wrote the heartbeat";
  // The writer keeps a non-streaming state's heartbeat fresh...
  EXPECT_TRUE(eventually([&] { return shm.load64(offset::producer_heartbeat) > 1; }));
  // ...but while streaming only pictures refresh it.
  feed->set_state(platform::PictureState::Streaming);
  std::this_thread::sleep_for(30ms);
  shm.store64(offset::producer_heartbeat, 1);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(shm.load64(offset::producer_heartbeat), 1u);
  EXPECT_EQ(shm.producer_state(tick_ms()), camera::PictureState::Idle);
}

// The writer's pass and a state change run at once: once set_state has returned, the section
// shows that state, never the one before it (a call program meets the first picture it reads).
TEST(VirtualCameraFeed, AStateChangeIsNeverUndoneByAPassThatRanBesideIt) {
  FeedName name;
  VirtualCameraFeed::Options o;
  o.open = [n = name.value] { return CameraSection::open_or_create(n); };
  o.pass = 0ms;  // passes back to back, so that one runs beside nearly every change
  auto feed = VirtualCameraFeed::create(std::move(o));
  feed->set_state(platform::PictureState::Unavailable);
  auto consumer = CameraSection::open_existing(name.value);
  ASSERT_TRUE(consumer) << consumer.error().message;
  auto& shm = consumer->shm();
  int undone = 0;
  for (int i = 0; i < 200000; ++i) {
    const auto s = i % 2 ? platform::PictureState::Unavailable : platform::PictureState::Waiting;
    feed->set_state(s);
    for (int r = 0; r < 20; ++r) undone += shm.load32(offset::picture_state) != static_cast<std::uint32_t>(s);
  }
  EXPECT_EQ(undone, 0) << "reads that showed the state before the last change";
}

TEST(VirtualCameraFeed, UseIsReportedToWatchersOnChangeWithTheApp) {
  FeedName name;
  std::atomic<int> asked{0};
  auto feed = make_feed(name.value, [&] {
    ++asked;
    return std::optional<std::string>("Teams");
  });
  std::mutex mu;
  std::vector<CameraUse> seen;
  feed->watch_camera_use([&](CameraUse u) {
    std::lock_guard lk(mu);
    seen.push_back(u);
    return true;
  });
  // The first pass always reports, even "not in use".
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !seen.empty();
  }));
  EXPECT_FALSE(seen.front().in_use);
  EXPECT_EQ(asked.load(), 0);
  auto consumer = CameraSection::open_existing(name.value);
  ASSERT_TRUE(consumer);
  consumer->shm().write_consumer(1280, 720, 30, tick_ms());
  ASSERT_TRUE(eventually([&] { return feed->camera_use().in_use; }));
  EXPECT_EQ(feed->camera_use(), (CameraUse{"Teams", 1280, 720, 30, true}));
  consumer->shm().clear_consumer_heartbeat();
  ASSERT_TRUE(eventually([&] { return !feed->camera_use().in_use; }));
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 3u);  // only changes
  EXPECT_TRUE(seen[1].in_use);
  // A late watcher gets the current use at once.
  int late = 0;
  feed->watch_camera_use([&](CameraUse) { return ++late, false; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace cv::camera
