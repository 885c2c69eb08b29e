#include "platform-sim/sim_virtual_camera.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>


namespace cv::platform::sim {

std::string sim_camera_section_name() {
  if (const char* v = std::getenv("CORVANE_CAMERA_SECTION"); v && *v) return v;
  return camera::default_section_name();
}

std::optional<std::string> sim_camera_app_name() {
  if (const char* v = std::getenv(kSimCameraAppVariable); v && *v) return std::string(v);
  return std::nullopt;
}

SimFeedVirtualCamera::SimFeedVirtualCamera(bool offered, std::filesystem::path registration, std::string section_name,
                                           std::optional<std::string> app)
    : offered_(offered), registration_(std::move(registration)) {
  camera::VirtualCameraFeed::Options o;
  o.open = [name = std::move(section_name)] { return camera::CameraSection::open_or_create(name); };
  if (app) o.app_name = [app = std::move(*app)] { return std::optional<std::string>(app); };
  feed_ = camera::VirtualCameraFeed::create(std::move(o));
}

std::optional<std::filesystem::path> SimFeedVirtualCamera::registered_dll() const {
  std::ifstream in(registration_);
  if (!in) return std::nullopt;
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object() || !j.contains("dll") || !j["dll"].is_string()) return std::nullopt;
  return std::filesystem::path(j["dll"].get<std::string>());
}

bool SimFeedVirtualCamera::is_supported() const {
  if (!offered_) return false;
  auto dll = registered_dll();
  std::error_code ec;
  return dll && std::filesystem::is_regular_file(*dll, ec);
}

std::optional<std::string> SimFeedVirtualCamera::setup_hint() const {
  if (!offered_) return virtual_camera_hint(false, std::nullopt, false);
  auto dll = registered_dll();
  std::error_code ec;
  return virtual_camera_hint(true, dll ? std::optional(dll->string()) : std::nullopt,
                             dll && std::filesystem::is_regular_file(*dll, ec));
}

std::expected<void, PlatformError> SimFeedVirtualCamera::set_enabled(bool on) {
  if (!offered_) return std::unexpected(PlatformError::unsupported(kVirtualCamerasNeedWindows11));
  auto dll = registered_dll();
  if (!dll) return std::unexpected(PlatformError::other("IMFVirtualCamera::Start: not registered"));
  if (!write_registration(registration_, *dll, on))
    return std::unexpected(PlatformError::other(on ? "IMFVirtualCamera::Start: registration not writable"
                                                   : "IMFVirtualCamera::Stop: registration not writable"));
  return {};
}

bool SimFeedVirtualCamera::write_registration(const std::filesystem::path& file, const std::filesystem::path& dll,
                                              bool enabled) {
  nlohmann::json j{{"dll", dll.string()}, {"enabled", enabled}};
  std::ofstream out(file, std::ios::trunc);
  out << j.dump() << "\n";
  return static_cast<bool>(out);
}

}  // namespace cv::platform::sim
