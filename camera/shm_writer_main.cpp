// The writing process of the two-process picture test: writes `count` pictures into an existing
// section as fast as it can, each filled with bytes that follow from its sequence number, so
// the reader can tell a torn copy.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/section.hpp"
#include "camera/test_picture.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NAME COUNT\n", argv[0]);
    return 2;
  }
  auto section = cv::camera::CameraSection::open_existing(argv[1]);
  if (!section) {
    std::fprintf(stderr, "open: %s\n", section.error().message.c_str());
    return 1;
  }
  auto& shm = section->shm();
  const long count = std::strtol(argv[2], nullptr, 10);
  for (long i = 0; i < count; ++i) {
    auto slot = shm.begin_picture();
    const auto [w, h] = cv::camera::test_picture_size(slot.seq);
    cv::camera::fill_test_picture(slot.pixels.first(cv::camera::nv12_size(w, h)), slot.seq);
    shm.publish_picture(slot, w, h, slot.seq * 7, cv::camera::tick_ms());
  }
  return 0;
}
