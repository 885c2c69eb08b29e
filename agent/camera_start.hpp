#pragma once
// The agent's start-up care of the virtual camera: leftover copies of the camera DLL from
// updates are deleted, and on the machine that offers the camera to video programs the camera's
// registration is pointed at this installation's DLL when it is not already.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/error.hpp"

namespace cv::agent {

// Deletes "corvane_vcam.dll.<something>.old" (letter case ignored) beside `dll`; everything
// else in the folder stays. Nothing happens without a path or a readable folder.
void remove_old_camera_dlls(const std::optional<std::filesystem::path>& dll);

// What the registration at start asks of the system.
struct CameraStartSystem {
  std::function<bool()> offered;  // the system has virtual cameras at all
  std::function<std::optional<std::filesystem::path>()> registration;
  std::function<bool()> elevated;
  std::function<std::expected<void, platform::PlatformError>(const std::filesystem::path&)> register_camera;
};
// Registers `dll` when the system offers virtual cameras, the file exists, the registration
// names another DLL or none, and the process may write it; logs why it did not otherwise. An
// earlier installation's registration is only ever re-pointed, never deleted.
void register_camera_at_start(const std::optional<std::filesystem::path>& dll, const CameraStartSystem& sys);

}  // namespace cv::agent
