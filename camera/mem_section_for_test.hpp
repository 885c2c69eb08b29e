#pragma once
// Tests only: a camera section in ordinary memory; the layout rules do not depend on the mapping.
#include <cstdint>
#include <memory>

#include "camera/shm.hpp"

namespace cv::camera::test {

struct MemSection {
  std::unique_ptr<std::uint64_t[]> words{new std::uint64_t[kSectionSize / 8]()};
  CameraShm shm{{reinterpret_cast<std::byte*>(words.get()), kSectionSize}};
  std::uint8_t* raw() { return reinterpret_cast<std::uint8_t*>(words.get()); }
};

}  // namespace cv::camera::test
