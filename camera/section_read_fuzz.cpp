// Fuzz entry for what the camera's two sides read from the shared section the other process
// writes: the newest-picture read, the picture choice of the sample pump and the log drain,
// over header bytes of any shape (odd, zero or oversized descriptors, a log total that goes
// back). Nothing is read past a slot or the ring, and no copy is longer than a slot.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/log_drain.hpp"
#include "camera/pump.hpp"
#include "camera/shm.hpp"

namespace {
using namespace cv::camera;

std::uint64_t take64(const std::uint8_t* data, std::size_t size, std::size_t at) {
  std::uint64_t v = 0;
  if (at + 8 <= size) std::memcpy(&v, data + at, 8);
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One section for all inputs; the last slot ends where the allocation ends.
  static std::uint64_t* words = new std::uint64_t[kSectionSize / 8]();
  auto* bytes = reinterpret_cast<std::uint8_t*>(words);
  std::memset(bytes, 0, kHeaderSize);
  const std::uint64_t last = take64(data, size, 0);
  const std::uint64_t position = take64(data, size, 8);
  if (size > 16) std::memcpy(bytes, data + 16, std::min<std::size_t>(size - 16, kHeaderSize));
  CameraShm shm({reinterpret_cast<std::byte*>(words), kSectionSize});

  std::vector<std::uint8_t> scratch;
  for (std::uint64_t l : {last, std::uint64_t{0}}) {
    if (auto info = shm.read_newest_frame(l, scratch)) {
      if (scratch.size() > kSlotSize || scratch.size() != nv12_size(info->width, info->height) ||
          !valid_slot_size(info->width, info->height))
        std::abort();
    }
  }
  for (std::uint64_t p : {position, std::uint64_t{0}, UINT64_MAX}) {
    auto d = drain_camera_log(shm, p);
    if (d.next != shm.load64(offset::log_total)) std::abort();
    auto raw = shm.drain_log(p);
    if (raw.bytes.size() > kLogRingSize) std::abort();
    split_log_lines(d.text);
  }
  PictureChooser chooser;
  const std::uint32_t w = 2 + 2 * static_cast<std::uint32_t>(last % 40), h = 2 + 2 * static_cast<std::uint32_t>((last >> 8) % 30);
  for (std::uint32_t s = 0; s < 5; ++s) {
    auto state = picture_state_from(s == 4 ? shm.load32(offset::picture_state) : s);
    auto choice = chooser.choose(&shm, state, w, h);
    if (!choice.picture || choice.picture->size() != std::size_t{w} * h * 3 / 2) std::abort();
  }
  shm.store32(offset::log_lock, 0);
  shm.append_log(std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 3000)));
  return 0;
}
