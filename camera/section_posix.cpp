#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "camera/section.hpp"

namespace cv::camera {

namespace {

SectionError os_error(const char* step, int err) {
  return {err, std::string(step) + ": " + std::strerror(err)};
}

// Maps an open descriptor; the caller's descriptor is kept as the handle.
std::expected<void*, SectionError> map_checked(int fd, bool may_grow) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return std::unexpected(os_error("fstat", errno));
  // Someone else's object under our name could read our pictures or feed us forged fields.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(SectionError{EACCES, "camera section is not private to this user"});
  if (static_cast<std::uint64_t>(st.st_size) < kSectionSize) {
    if (!may_grow) return std::unexpected(SectionError{EINVAL, "camera section is too small"});
    if (ftruncate(fd, static_cast<off_t>(kSectionSize)) != 0) return std::unexpected(os_error("ftruncate", errno));
  }
  void* p = mmap(nullptr, kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return std::unexpected(os_error("mmap", errno));
  return p;
}

std::expected<CameraSection, SectionError> open_fd(std::string_view name, bool create);

}  // namespace

std::string default_section_name() { return "/CorvaneCamera.v1"; }

void CameraSection::close() {
  if (base_) munmap(base_, kSectionSize);
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  base_ = nullptr;
  handle_ = -1;
}

namespace {
std::expected<CameraSection, SectionError> open_fd(std::string_view name, bool create) {
  const std::string n(name);
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = shm_open(n.c_str(), flags, 0600);
  if (fd < 0) return std::unexpected(os_error("shm_open", errno));
  auto mapped = map_checked(fd, create);
  if (!mapped) {
    ::close(fd);
    return std::unexpected(mapped.error());
  }
  return std::expected<CameraSection, SectionError>(std::in_place, *mapped, fd);
}
}  // namespace

std::expected<CameraSection, SectionError> CameraSection::open_existing(std::string_view name) {
  auto s = open_fd(name, false);
  if (s) s->shm().ensure_magic();
  return s;
}

std::expected<CameraSection, SectionError> CameraSection::create(std::string_view name) {
  auto s = open_fd(name, true);
  if (s) s->shm().ensure_magic();
  return s;
}

std::expected<CameraSection, SectionError> CameraSection::open_or_create(std::string_view name) {
  if (auto s = open_existing(name)) return s;
  return create(name);
}

void remove_section_name(std::string_view name) { shm_unlink(std::string(name).c_str()); }

}  // namespace cv::camera
