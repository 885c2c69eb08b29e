#pragma once
// Where the stand-ins of the named pipes live: Unix sockets in a private folder of the user,
// $XDG_RUNTIME_DIR/corvane, or /tmp/corvane-<uid> when XDG_RUNTIME_DIR is unset. A pipe name
// such as \\.\pipe\corvane-ui becomes the socket file corvane-ui.sock there.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace cv::platform::sim {

// The folder, from the given XDG_RUNTIME_DIR value (none or empty: the /tmp form) and uid.
std::filesystem::path pipe_folder(const char* xdg_runtime_dir, unsigned uid);
// The same, from this process's environment and user.
std::filesystem::path pipe_folder();

// The socket file name of a pipe name: its last backslash-separated component with every
// character outside [A-Za-z0-9._-] replaced by '_' (so that no name can leave the folder),
// and ".sock" appended. An empty component gives "pipe.sock".
std::string pipe_socket_name(std::string_view pipe_name);

std::filesystem::path pipe_socket_path(std::string_view pipe_name);

// Makes sure `folder` exists, is a real directory (not a link) owned by this user, and has mode
// 0700; creates it (and a missing parent for the XDG form) when absent. An existing folder of
// another user, or one whose mode cannot be set, is an error: nothing may listen there.
std::expected<void, PlatformError> prepare_private_folder(const std::filesystem::path& folder);

}  // namespace cv::platform::sim
