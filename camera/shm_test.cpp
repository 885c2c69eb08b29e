#include "camera/shm.hpp"

#include <gtest/gtest.h>

#include "camera/mem_section_for_test.hpp"

#include <cstring>
#include <memory>
#include <string>

#include "camera/log_drain.hpp"

namespace cv::camera {
namespace {

using Mem = test::MemSection;

void write_filled(CameraShm& shm, std::uint32_t w, std::uint32_t h, std::uint8_t fill, std::uint64_t ts = 0) {
  auto slot = shm.begin_picture();
  std::memset(slot.pixels.data(), fill, static_cast<std::size_t>(nv12_size(w, h)));
  shm.publish_picture(slot, w, h, ts, 1000);
}

TEST(CameraShm, FreshSectionHasNothingNew) {
  Mem m;
  std::vector<std::uint8_t> scratch(5, 9);
  EXPECT_FALSE(m.shm.read_newest_frame(0, scratch));
  EXPECT_EQ(scratch.size(), 5u);
}

TEST(CameraShm, MagicIsWrittenOnceAndNothingElse) {
  Mem m;
  EXPECT_TRUE(m.shm.ensure_magic());
  EXPECT_EQ(std::memcmp(m.raw(), "CVCM", 4), 0);
  EXPECT_EQ(m.shm.load32(offset::version), 1u);
  for (std::size_t i = 8; i < kHeaderSize; ++i) ASSERT_EQ(m.raw()[i], 0) << i;
  // A live section keeps every byte.
  m.raw()[4] = 7;
  m.raw()[500] = 3;
  EXPECT_FALSE(m.shm.ensure_magic());
  EXPECT_EQ(m.raw()[4], 7);
  EXPECT_EQ(m.raw()[500], 3);
  // Another magic: only version and magic are rewritten.
  std::memcpy(m.raw(), "XXXX", 4);
  EXPECT_TRUE(m.shm.ensure_magic());
  EXPECT_EQ(m.shm.load32(offset::version), 1u);
  EXPECT_EQ(m.raw()[500], 3);
}

TEST(CameraShm, FirstPictureGoesToSlotOneAndIsReadOnce) {
  Mem m;
  write_filled(m.shm, 4, 2, 0xAB, 77);
  EXPECT_EQ(m.shm.load64(offset::newest_seq), 1u);
  EXPECT_EQ(m.shm.slot_seq(1), 1u);
  EXPECT_EQ(m.shm.load64(offset::producer_heartbeat), 1000u);
  EXPECT_EQ(m.raw()[kHeaderSize + kSlotSize], 0xAB);
  std::vector<std::uint8_t> scratch;
  auto got = m.shm.read_newest_frame(0, scratch);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (FrameInfo{1, 77, 4, 2}));
  EXPECT_EQ(scratch, std::vector<std::uint8_t>(12, 0xAB));
  EXPECT_FALSE(m.shm.read_newest_frame(1, scratch));
}

TEST(CameraShm, SequenceSkipsZeroAfterWrap) {
  Mem m;
  m.shm.store64(offset::newest_seq, UINT64_MAX);
  auto slot = m.shm.begin_picture();
  EXPECT_EQ(slot.seq, 1u);
  EXPECT_EQ(slot.slot, 1u);
}

TEST(CameraShm, SlotRewrittenDuringCopyIsRetriedWithTheNewest) {
  Mem m;
  write_filled(m.shm, 2, 2, 1);  // seq 1, slot 1
  write_filled(m.shm, 2, 2, 2);  // seq 2, slot 2
  // The producer has begun seq 3 (slot 0) and then finished seq 4 into slot 1 while the consumer
  // was about to copy what newest_seq named before: a descriptor whose seq no longer matches.
  m.shm.store64(offset::newest_seq, 4);
  std::vector<std::uint8_t> scratch;
  EXPECT_FALSE(m.shm.read_newest_frame(0, scratch));  // slot 1 still says 1: both attempts fail
  write_filled(m.shm, 2, 2, 5);                        // seq 5, slot 2 complete
  auto got = m.shm.read_newest_frame(0, scratch);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seq, 5u);
  EXPECT_EQ(scratch[0], 5);
}

struct SizeCase {
  std::uint32_t w, h;
  bool taken;
};
class DescriptorSize : public testing::TestWithParam<SizeCase> {};
TEST_P(DescriptorSize, OnlyEvenSizesWithinTheSlotAreTaken) {
  const auto c = GetParam();
  Mem m;
  auto slot = m.shm.begin_picture();
  m.shm.publish_picture(slot, c.w, c.h, 0, 1);
  std::vector<std::uint8_t> scratch;
  auto got = m.shm.read_newest_frame(0, scratch);
  EXPECT_EQ(got.has_value(), c.taken) << c.w << "x" << c.h;
  if (got) {
    EXPECT_EQ(scratch.size(), nv12_size(c.w, c.h));
  }
}
INSTANTIATE_TEST_SUITE_P(Table, DescriptorSize,
                         testing::Values(SizeCase{1920, 1080, true}, SizeCase{2, 2, true}, SizeCase{640, 360, true},
                                         SizeCase{0, 0, false}, SizeCase{1, 720, false}, SizeCase{3, 2, false},
                                         SizeCase{2, 1, false}, SizeCase{2048, 1080, false},
                                         SizeCase{1922, 2, false}, SizeCase{2, 1082, false},
                                         SizeCase{0xFFFFFFFF, 0xFFFFFFFF, false}));

TEST(CameraShm, FullHdCopiesItsNv12Length) {
  Mem m;
  write_filled(m.shm, 1920, 1080, 3);
  std::vector<std::uint8_t> scratch;
  ASSERT_TRUE(m.shm.read_newest_frame(0, scratch));
  EXPECT_EQ(scratch.size(), 3'110'400u);
}

struct BeatCase {
  std::uint64_t beat, now;
  bool consumer_present;
  PictureState producer;  // with picture_state Streaming
};
class Heartbeat : public testing::TestWithParam<BeatCase> {};
TEST_P(Heartbeat, AgesAtTheLimitStillCount) {
  const auto c = GetParam();
  Mem m;
  m.shm.store64(offset::consumer_heartbeat, c.beat);
  m.shm.store64(offset::producer_heartbeat, c.beat);
  m.shm.set_picture_state(PictureState::Streaming);
  EXPECT_EQ(m.shm.consumer_present(c.now), c.consumer_present);
  EXPECT_EQ(m.shm.producer_state(c.now), c.producer);
}
INSTANTIATE_TEST_SUITE_P(
    Table, Heartbeat,
    testing::Values(BeatCase{10'000, 11'500, true, PictureState::Streaming},
                    BeatCase{10'000, 11'501, false, PictureState::Streaming},
                    BeatCase{10'000, 12'000, false, PictureState::Streaming},
                    BeatCase{10'000, 12'001, false, PictureState::Idle},
                    BeatCase{20'000, 10'000, true, PictureState::Streaming},  // in the future: fresh
                    BeatCase{0, 0, false, PictureState::Idle}));

TEST(CameraShm, UnknownPictureStateReadsIdle) {
  Mem m;
  m.shm.set_producer_heartbeat(5);
  m.shm.store32(offset::picture_state, 9);
  EXPECT_EQ(m.shm.producer_state(5), PictureState::Idle);
  m.shm.store32(offset::picture_state, 1);
  EXPECT_EQ(m.shm.producer_state(5), PictureState::Waiting);
}

TEST(CameraShm, ConsumerHeartbeatIsAtLeastOne) {
  Mem m;
  m.shm.write_consumer(640, 360, 30, 0);
  EXPECT_EQ(m.shm.load64(offset::consumer_heartbeat), 1u);
  EXPECT_EQ(m.shm.load32(offset::wanted_width), 640u);
  EXPECT_EQ(m.shm.load32(offset::wanted_height), 360u);
  EXPECT_EQ(m.shm.load32(offset::wanted_fps), 30u);
}

struct LogCase {
  std::size_t text_len;
  std::uint64_t stored;
};
class LogAppend : public testing::TestWithParam<LogCase> {};
TEST_P(LogAppend, LineIsCutAndEndsInALineFeed) {
  Mem m;
  m.shm.append_log(std::string(GetParam().text_len, 'a'));
  EXPECT_EQ(m.shm.load64(offset::log_total), GetParam().stored);
  EXPECT_EQ(m.raw()[kLogRingOffset + (GetParam().stored - 1) % kLogRingSize], '\n');
  EXPECT_EQ(m.shm.load32(offset::log_lock), 0u);
}
INSTANTIATE_TEST_SUITE_P(Table, LogAppend,
                         testing::Values(LogCase{0, 1}, LogCase{5, 6}, LogCase{2047, 2048}, LogCase{3000, 2048}));

TEST(CameraShm, LineIsDroppedWhileTheLockStaysTaken) {
  Mem m;
  m.shm.store32(offset::log_lock, 1);
  m.shm.append_log("lost");
  EXPECT_EQ(m.shm.load64(offset::log_total), 0u);
}

TEST(CameraShm, DrainKeepsOnlyTheLastRing) {
  Mem m;
  std::string all;
  for (int i = 0; i < 50; ++i) {
    std::string line = "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + std::string(92, '.');
    m.shm.append_log(line);
    all += line + "\n";
  }
  ASSERT_EQ(all.size(), 5000u);
  auto d = drain_camera_log(m.shm, 0);
  EXPECT_EQ(d.next, 5000u);
  EXPECT_EQ(d.text, all.substr(5000 - 2048));
  // Nothing new; a position beyond the total (a section made anew) comes back to the total.
  EXPECT_EQ(drain_camera_log(m.shm, 5000).text, "");
  auto back = drain_camera_log(m.shm, 9000);
  EXPECT_EQ(back.text, "");
  EXPECT_EQ(back.next, 5000u);
  m.shm.append_log("next");
  EXPECT_EQ(drain_camera_log(m.shm, back.next).text, "next\n");
}

TEST(CameraShm, DrainedTextIsValidUtf8AndSplitIntoLines) {
  Mem m;
  m.shm.append_log("a\xFF" "b\r");
  m.shm.append_log("");
  m.shm.append_log("second");
  auto d = drain_camera_log(m.shm, 0);
  EXPECT_EQ(split_log_lines(d.text), (std::vector<std::string>{"a\xEF\xBF\xBD" "b", "second"}));
}

}  // namespace
}  // namespace cv::camera
