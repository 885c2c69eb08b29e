#include "agent/camera_start.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "files/names.hpp"

namespace cv::agent {

namespace {
constexpr std::string_view kCameraStartTarget = "corvane_agent";
constexpr std::string_view kPrefix = "corvane_vcam.dll.";
constexpr std::string_view kSuffix = ".old";

// A copy an update put aside: the prefix, at least one character of its own, then ".old".
bool is_old_camera_dll(std::string_view name) {
  return name.size() > kPrefix.size() + kSuffix.size() && ascii_iequal(name.substr(0, kPrefix.size()), kPrefix) &&
         ascii_iequal(name.substr(name.size() - kSuffix.size()), kSuffix);
}
}  // namespace

void remove_old_camera_dlls(const std::optional<std::filesystem::path>& dll) {
  if (!dll || !dll->has_parent_path()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(dll->parent_path(), ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = files::path_to_utf8(it->path().filename());
    if (!is_old_camera_dll(name)) continue;
    // Only a file of its own: a link or folder of that name is not ours to delete.
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    std::error_code rm;
    if (std::filesystem::remove(it->path(), rm)) {
      CV_LOG_INFO(kCameraStartTarget, fmt::format("removed old camera DLL {}", name));
    } else {
      CV_LOG_DEBUG(kCameraStartTarget, fmt::format("old camera DLL {} stays: {}", name, rm.message()));
    }
  }
}

void register_camera_at_start(const std::optional<std::filesystem::path>& dll, const CameraStartSystem& sys) {
  if (!sys.offered()) {
    CV_LOG_INFO(kCameraStartTarget, "virtual camera: not offered by this Windows version");
    return;
  }
  std::error_code ec;
  if (!dll || !std::filesystem::is_regular_file(*dll, ec)) {
    CV_LOG_WARN(kCameraStartTarget, "virtual camera: corvane_vcam.dll missing next to the agent");
    return;
  }
  // Compared component by component: this installation is registered already.
  if (auto current = sys.registration(); current && *current == *dll) return;
  if (!sys.elevated()) {
    CV_LOG_WARN(kCameraStartTarget, fmt::format("virtual camera not registered for {}; needs administrator rights",
                                                files::path_to_utf8(*dll)));
    return;
  }
  if (auto r = sys.register_camera(*dll); r) {
    CV_LOG_INFO(kCameraStartTarget, "virtual camera registered", "dll", files::path_to_utf8(*dll));
  } else {
    CV_LOG_WARN(kCameraStartTarget, fmt::format("virtual camera registration failed: {}", r.error().display()));
  }
}

}  // namespace cv::agent
