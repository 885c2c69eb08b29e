#pragma once
// Who records from the virtual microphone: the processes with an active session on the cable's
// recording endpoint, this process left out.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace cv::platform::win::audio {

struct SessionProcess {
  std::string name;  // the executable's file name, or "pid {pid}"
  std::uint32_t pid = 0;
};

std::expected<std::vector<SessionProcess>, PlatformError> list_audio_sessions(const std::string& capture_id);
std::string session_process_name(std::uint32_t pid);
// Never fails: no cable, a hidden one or a failing session manager mean nobody.
std::vector<std::string> virtual_mic_users();

}  // namespace cv::platform::win::audio
