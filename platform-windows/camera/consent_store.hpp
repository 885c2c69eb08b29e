#pragma once
// The app that uses a webcam now, as the current user's privacy records of camera access say
// (HKEY_CURRENT_USER, the consent store's "webcam" key).
#include <optional>
#include <string>

namespace cv::platform::win::camera {

// The consent store's key of the webcam, below HKEY_CURRENT_USER.
inline constexpr wchar_t kWebcamConsentKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\webcam";

// None when no record names an app in use, or the records cannot be read.
std::optional<std::string> camera_consumers();

}  // namespace cv::platform::win::camera
