#pragma once
// The normal agent's start-up, the camera commands and the successor's wait, and the entry's
// dispatch over the modes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config_file.hpp"
#include "engine/warnings.hpp"

namespace cv::agent {

inline constexpr std::string_view kConfigUnreadable = "config_unreadable";
inline constexpr std::string_view kConfigPartly = "config_partly";

// The warning the state shows when the settings file could not be used: why, and the name it
// was kept under (or that it could not be moved aside). None when it loaded.
std::optional<engine::WarningEntry> config_kept_warning(const config::LoadResult& r);
// The warning when settings were cut or left out as the file was read: which, and where the
// original is kept (or that the cut file could not be written). None when nothing was cut.
std::optional<engine::WarningEntry> config_cut_warning(const config::LoadResult& r);
// Logs what the load found, once logging runs.
void log_config_load(const config::LoadResult& r, const std::filesystem::path& path);
// Cuts a device name that the Hello and the LAN announcement cannot carry; the warning then.
std::optional<engine::WarningEntry> bound_device_name(config::Config& c);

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
