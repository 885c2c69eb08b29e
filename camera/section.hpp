#pragma once
// One side's open mapping of the camera shared memory. Both sides open an existing section
// first; only the producer may create it, and creation goes through the one function below so
// that a privileged helper can take it over where the producer lacks the right.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "camera/shm.hpp"

namespace cv::camera {

// The section's name on this system ("Global\CorvaneCamera.v1" on Windows, "/CorvaneCamera.v1"
// for POSIX shared memory).
std::string default_section_name();

struct SectionError {
  std::int32_t code = 0;  // the system's error number (errno or an HRESULT); 0 when none
  std::string message;
};

class CameraSection {
public:
  CameraSection(const CameraSection&) = delete;
  CameraSection& operator=(const CameraSection&) = delete;
  CameraSection(CameraSection&& o) noexcept;
  CameraSection& operator=(CameraSection&& o) noexcept;
  ~CameraSection();

  CameraShm& shm() { return shm_; }
  const CameraShm& shm() const { return shm_; }

  // Opens an existing section; never creates one.
  static std::expected<CameraSection, SectionError> open_existing(std::string_view name);
  // Creates the section (readable and writable by this user only), or opens it when it exists.
  static std::expected<CameraSection, SectionError> create(std::string_view name);
  // The producer's rule: open an existing section, else create it; the first error is dropped.
  static std::expected<CameraSection, SectionError> open_or_create(std::string_view name);

  // Adopts a mapping of kSectionSize bytes and the system handle behind it.
  CameraSection(void* base, std::intptr_t handle);

private:
  void close();

  void* base_ = nullptr;
  std::intptr_t handle_ = -1;
  CameraShm shm_{{}};
};

// Removes the name so the next opening starts from a zero section (POSIX only; tests and the
// simulated camera use it; a no-op on Windows, where the section goes with its last handle).
void remove_section_name(std::string_view name);

}  // namespace cv::camera
