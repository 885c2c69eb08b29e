#include "platform-sim/pipe_path.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace cv::platform::sim {

namespace {
PlatformError os_error(const char* call, const std::filesystem::path& p, int err) {
  return PlatformError::os(err, fmt::format("{} {}: {}", call, p.string(), std::strerror(err)));
}
}  // namespace

std::filesystem::path pipe_folder(const char* xdg_runtime_dir, unsigned uid) {
  if (xdg_runtime_dir && *xdg_runtime_dir) return std::filesystem::path(xdg_runtime_dir) / "corvane";
  return std::filesystem::path("/tmp") / fmt::format("corvane-{}", uid);
}

std::filesystem::path pipe_folder() { return pipe_folder(std::getenv("XDG_RUNTIME_DIR"), ::getuid()); }

std::string pipe_socket_name(std::string_view pipe_name) {
  const auto cut = pipe_name.rfind('\\');
  std::string_view last = cut == std::string_view::npos ? pipe_name : pipe_name.substr(cut + 1);
  std::string out;
  for (char c : last) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    out += ok ? c : '_';
  }
  if (out.empty()) out = "pipe";
  return out + ".sock";
}

std::filesystem::path pipe_socket_path(std::string_view pipe_name) { return pipe_folder() / pipe_socket_name(pipe_name); }

std::expected<void, PlatformError> prepare_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int err = errno;
    if (err == ENOENT && folder.has_parent_path()) {
      // The XDG folder itself may be missing on a session without a runtime directory.
      if (::mkdir(folder.parent_path().c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(os_error("mkdir", folder.parent_path(), errno));
      }
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("mkdir", folder, errno));
    } else if (err != EEXIST) {
      return std::unexpected(os_error("mkdir", folder, err));
    }
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_error("lstat", folder, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(PlatformError::other(fmt::format("{} is not a directory", folder.string())));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        PlatformError::other(fmt::format("{} belongs to uid {}, not to this user", folder.string(), st.st_uid)));
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(os_error("chmod", folder, errno));
  }
  return {};
}

}  // namespace cv::platform::sim
