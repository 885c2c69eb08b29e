#include "agent/camera_start.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"

namespace cv::agent {

namespace {
constexpr std::string_view kCameraStartTarget = "corvane_agent";
constexpr std::string_view kPrefix = "corvane_vcam.dll.";
constexpr std::string_view kSuffix = ".old";

// UTF-8 whatever the system's code page: a path of letters beyond it must not end the start.
std::string path_text(const std::filesystem::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A copy an update put aside: the prefix, at least one character of its own, then ".old".
bool is_old_camera_dll(std::string_view name) {
  return name.size() > kPrefix.size() + kSuffix.size() && iequal_ascii(name.substr(0, kPrefix.size()), kPrefix) &&
         iequal_ascii(name.substr(name.size() - kSuffix.size()), kSuffix);
}
}  // namespace

void remove_old_camera_dlls(const std::optional<std::filesystem::path>& dll) {
  if (!dll || !dll->has_parent_path()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(dll->parent_path(), ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = path_text(it->path().filename());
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
    CV_LOG_WARN(kCameraStartTarget, fmt::format("virtual camera not registered for {}; needs administrator rights", path_text(*dll)));
    return;
  }
  if (auto r = sys.register_camera(*dll); r) {
    CV_LOG_INFO(kCameraStartTarget, "virtual camera registered", "dll", path_text(*dll));
  } else {
    CV_LOG_WARN(kCameraStartTarget, fmt::format("virtual camera registration failed: {}", r.error().display()));
  }
}

}  // namespace cv::agent
