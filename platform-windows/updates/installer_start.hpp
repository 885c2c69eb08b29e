#pragma once
// Starting an installer on Windows: only an .exe file inside one of the given folders, only when
// it is signed with the certificate of the running program, through the shell (so that Windows
// asks for elevation), with the file held unchanged from the check to the start.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/system_services.hpp"

namespace cv::platform::win {

struct InstallerPlaces {
  std::vector<std::wstring> folders;  // the Updates folder and the installer folder
  std::wstring reference;             // the program whose signer an installer must share
};

// The whole start; does not wait for the installer.
std::expected<void, PlatformError> start_trusted_installer(const std::string& path, const InstallerPlaces& places);

// `inner` with its installer start replaced by start_trusted_installer in `places`.
std::shared_ptr<SystemServices> with_installer_start(std::shared_ptr<SystemServices> inner, InstallerPlaces places);

}  // namespace cv::platform::win
