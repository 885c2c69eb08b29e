#pragma once
// One side's open mapping of the camera shared memory. Both sides open an existing section
// first; only the producer may create it, and creation goes through the one function below so
// that a privileged helper can take it over where the producer lacks the right.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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
  // On Windows a user without the right to create global objects is refused; then the section
  // the service made for this user is opened instead.
  static std::expected<CameraSection, SectionError> create(std::string_view name);
#if defined(_WIN32)
  // The service's side: creates the section for the given user (a string SID). A section that
  // already exists, left by another user's agent, is handed to this user: its access list is
  // replaced, so that only handles opened before keep their access.
  static std::expected<CameraSection, SectionError> create_for_user(std::string_view name, std::string_view user_sid);
#endif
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

// The access list of a section created on Windows, in SDDL: protected, generic all for Local
// System, Local Service (the camera service that loads the virtual camera source) and the one
// user. None when the SID is not a plain "S-1-..." one, which could otherwise add entries.
std::optional<std::string> camera_section_sddl(std::string_view user_sid);

// Removes the name so the next opening starts from a zero section (POSIX only; tests and the
// simulated camera use it; a no-op on Windows, where the section goes with its last handle).
void remove_section_name(std::string_view name);

}  // namespace cv::camera
