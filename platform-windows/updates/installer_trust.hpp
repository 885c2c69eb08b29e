#pragma once
// Whether an installer is signed by the same publisher certificate as this program. The check
// runs on a handle that keeps the file from being written or replaced, so the file that was
// checked is the one that starts.
#include <windows.h>

#include <expected>
#include <string>

#include "platform-windows/win.hpp"

namespace cv::platform::win {

// `path` opened for reading, with write and delete sharing denied for as long as it is held.
std::expected<Handle, PlatformError> hold_unchanged(const std::wstring& path);

// The DER bytes of the certificate that signed the open file `file` (named `path`), once
// WinVerifyTrust accepts its Authenticode signature: no UI, no revocation check, no download.
// A refusal is the call's name, ": ", the system's text and the code.
std::expected<std::string, PlatformError> verified_signer(HANDLE file, const std::wstring& path);

// Accepts the held installer only when its verified signer certificate equals, byte for byte,
// that of the program at `reference` (the running agent). Every refusal is
// SystemServices::kUntrustedInstaller followed by ": " and why.
std::expected<void, PlatformError> check_same_publisher(HANDLE file, const std::wstring& path,
                                                        const std::wstring& reference);

// This process's program file.
std::expected<std::wstring, PlatformError> own_program_path();

}  // namespace cv::platform::win
