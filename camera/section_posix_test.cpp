#include "camera/section.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "camera/test_picture.hpp"
#include "cv_camera_test_paths.hpp"

extern char** environ;

namespace cv::camera {
namespace {

// A name of this test's own, removed at the end.
struct Name {
  std::string value;
  Name() {
    static std::atomic<int> n{0};
    value = "/cv-camera-test-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  }
  ~Name() { remove_section_name(value); }
};

TEST(CameraSection, OpeningNeverCreates) {
  Name name;
  auto s = CameraSection::open_existing(name.value);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, ENOENT);
  EXPECT_NE(s.error().message.find("shm_open"), std::string::npos);
  EXPECT_FALSE(CameraSection::open_existing(name.value));
}

TEST(CameraSection, TwoOpeningsShareOneSection) {
  Name name;
  auto producer = CameraSection::open_or_create(name.value);
  ASSERT_TRUE(producer) << producer.error().message;
  auto consumer = CameraSection::open_existing(name.value);
  ASSERT_TRUE(consumer) << consumer.error().message;
  EXPECT_EQ(std::memcmp(consumer->shm().bytes().data(), "CVCM", 4), 0);
  producer->shm().set_picture_state(PictureState::Waiting);
  EXPECT_EQ(consumer->shm().load32(offset::picture_state), 1u);
  // A second opening of a live section disturbs nothing.
  auto again = CameraSection::open_or_create(name.value);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->shm().load32(offset::picture_state), 1u);
}

TEST(CameraSection, ForeignOrShortObjectsAreRefused) {
  Name open_to_all;
  int fd = shm_open(open_to_all.value.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  fchmod(fd, 0666);  // what another user could have left under our name
  ASSERT_EQ(ftruncate(fd, kSectionSize), 0);
  close(fd);
  EXPECT_FALSE(CameraSection::open_existing(open_to_all.value));
  EXPECT_FALSE(CameraSection::open_or_create(open_to_all.value));

  Name short_one;
  fd = shm_open(short_one.value.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  // The consumer does not map what it cannot read whole; the producer's creation grows it.
  EXPECT_FALSE(CameraSection::open_existing(short_one.value));
  EXPECT_TRUE(CameraSection::open_or_create(short_one.value));
}

TEST(CameraSection, TenThousandPicturesFromAnotherProcessNoneTakenTorn) {
  Name name;
  auto section = CameraSection::create(name.value);
  ASSERT_TRUE(section) << section.error().message;
  const CameraShm& shm = section->shm();
  constexpr int kCount = 10'000;
  const std::string count = std::to_string(kCount);
  char* argv[] = {const_cast<char*>(CV_CAMERA_SHM_WRITER), name.value.data(), const_cast<char*>(count.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, CV_CAMERA_SHM_WRITER, nullptr, nullptr, argv, environ), 0);

  std::vector<std::uint8_t> scratch;
  std::uint64_t last = 0;
  int taken = 0;
  int status = 0;
  bool done = false;
  while (true) {
    if (auto info = shm.read_newest_frame(last, scratch)) {
      ASSERT_GT(info->seq, last);
      const auto [w, h] = test_picture_size(info->seq);
      ASSERT_EQ(info->width, w);
      ASSERT_EQ(info->height, h);
      ASSERT_EQ(info->timestamp, info->seq * 7);
      ASSERT_EQ(first_foreign_byte(scratch, info->seq), scratch.size()) << "picture " << info->seq << " torn";
      last = info->seq;
      ++taken;
    } else if (done) {
      break;
    }
    if (!done && waitpid(pid, &status, WNOHANG) == pid) done = true;
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(last, static_cast<std::uint64_t>(kCount));
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace cv::camera
