#pragma once
// Installer files: the own-version installer the agent can pass on, the clean-up of old ones
// in the Updates folder, and their SHA-256 (that of files/).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "files/sha256.hpp"

namespace cv::updates {

using files::Sha256;
using files::sha256_file;

// "Corvane-Setup-" + package version + ".exe".
std::string own_installer_name(std::string_view package_version);

// Finds the own installer (the installer folder first, when known, then the Updates folder)
// and deletes older installers from the Updates folder, and a same-version copy there when
// the installer folder holds the own one. Newer installers and other files stay.
std::optional<std::filesystem::path> scan_update_packages(const std::optional<std::filesystem::path>& installer_dir,
                                                          const std::filesystem::path& updates_dir,
                                                          std::string_view package_version);

std::string hex_lower(const Sha256& digest);

}  // namespace cv::updates
