#pragma once
// The text of a failed Windows call as the agent shows it: the system's description with its
// trailing white space removed, a blank and the HRESULT in parentheses ("0x" and eight upper-case
// digits); the hexadecimal form alone when there is no description.
#include <windows.h>

#include <cstdint>
#include <string>

namespace cv::platform::win {

// `message_id` is what the message tables are searched for (a Win32 error or an HRESULT);
// `module`, when given, is searched before the system's table.
std::string described_error(DWORD message_id, std::int32_t hresult, HMODULE module = nullptr);

}  // namespace cv::platform::win
