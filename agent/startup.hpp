#pragma once
// The normal agent's start-up, the camera commands and the successor's wait, and the entry's
// dispatch over the modes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cv::agent {

// The normal agent: folders, instance guard, settings, logging, platform, runtime.
int run_agent();

// --register-camera / --unregister-camera.
int run_camera_registration(bool do_register);

// The camera source's file next to the running executable.
std::optional<std::filesystem::path> camera_dll_path();

// --logon-screen.
int run_logon_agent();

// Runs the mode the arguments (without the program path) select; the process exit code.
int dispatch(const std::vector<std::string>& args);

}  // namespace cv::agent
