#include "platform/virtual_camera.hpp"

namespace cv::platform {

std::optional<std::string> virtual_camera_hint(bool offered, const std::optional<std::string>& registered_dll,
                                               bool dll_exists) {
  if (!offered) return "Die virtuelle Kamera braucht Windows 11";
  if (!registered_dll)
    return "Die virtuelle Kamera ist nicht eingerichtet (Corvane einmal als Administrator starten oder neu "
           "installieren)";
  if (!dll_exists) return "Kamera-Modul fehlt: " + *registered_dll;
  return std::nullopt;
}

}  // namespace cv::platform
