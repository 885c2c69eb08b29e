// What a section's ownership is on every system; opening, mapping and closing are the system's
// own (section_posix.cpp, section_win.cpp).
#include "camera/section.hpp"

#include "base/text.hpp"

namespace cv::camera {

CameraSection::CameraSection(void* base, std::intptr_t handle)
    : base_(base), handle_(handle), shm_({static_cast<std::byte*>(base), kSectionSize}) {}

CameraSection::CameraSection(CameraSection&& o) noexcept : base_(o.base_), handle_(o.handle_), shm_(o.shm_) {
  o.base_ = nullptr;
  o.handle_ = -1;
}

CameraSection& CameraSection::operator=(CameraSection&& o) noexcept {
  if (this != &o) {
    close();
    base_ = o.base_;
    handle_ = o.handle_;
    shm_ = o.shm_;
    o.base_ = nullptr;
    o.handle_ = -1;
  }
  return *this;
}

CameraSection::~CameraSection() { close(); }

std::optional<std::string> camera_section_sddl(std::string_view sid) {
  if (!is_plain_sid(sid)) return std::nullopt;
  std::string out = "D:P(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;";
  out += sid;
  out += ')';
  return out;
}

}  // namespace cv::camera
