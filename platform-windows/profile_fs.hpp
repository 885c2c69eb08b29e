#pragma once
// File steps of the logon-screen profile under the machine data folder. That folder tree can be
// prepared by any local user, and the profile is read by an agent of the local system account,
// so nothing here follows a junction or symbolic link: every path is opened as the link itself,
// a link inside the tree is refused, and removal never descends through one.
#include <expected>
#include <filesystem>

#include "platform/error.hpp"

namespace cv::platform::win {

// %ProgramData%\velmora\Corvane (C:\ProgramData when the variable is not set). Creates nothing.
std::filesystem::path machine_data_dir();

enum class PathKind { Missing, Link, Directory, File };
// What is at `path`, without following it.
std::expected<PathKind, PlatformError> inspect_path(const std::filesystem::path& path);

// Every existing component of `path` from `base` on (base included) is a real folder or file:
// the first junction or symbolic link is an error naming it.
std::expected<void, PlatformError> refuse_links(const std::filesystem::path& base, const std::filesystem::path& path);

// Removes `path` with everything below it. A link is removed as the link; what it points to
// is left alone. False when nothing was there.
std::expected<bool, PlatformError> remove_tree(const std::filesystem::path& path);

// Whether the owner of `path` (the path itself, not a link's target) is the local system
// account or the Administrators group.
std::expected<bool, PlatformError> is_owned_by_system_or_admins(const std::filesystem::path& path);
// Makes the Administrators group the owner of `path`; a failure is logged and ignored.
void set_owner_administrators(const std::filesystem::path& path);

}  // namespace cv::platform::win
