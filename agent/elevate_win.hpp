#pragma once
// The elevated start of the successor through the shell's "runas" verb, which shows the
// elevation prompt; the shell call is a parameter so that a test can stand in for the prompt.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "platform/error.hpp"

namespace cv::agent {

using ShellExecuteCall = std::function<BOOL(SHELLEXECUTEINFOW*)>;

// ShellExecuteExW of `exe` with the verb "runas" and `params`, hidden, waiting for the start
// (SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC). The new process's id, 0 when no handle came
// back; a declined prompt fails the call with the system's error.
std::expected<std::uint32_t, platform::PlatformError> start_elevated_through(const ShellExecuteCall& shell,
                                                                             const std::wstring& exe,
                                                                             const std::string& params);

}  // namespace cv::agent
