#pragma once
// The Windows audio facilities for the platform bundle.
#include "platform-windows/audio/cable.hpp"
#include "platform/platform.hpp"

namespace cv::platform::win::audio {

// Fills the bundle's five audio facilities; `hook` switches the cable microphone through the
// Windows service (none: directly).
void add_win_audio(Platform& p, MicSwitchHook hook = nullptr);

}  // namespace cv::platform::win::audio
