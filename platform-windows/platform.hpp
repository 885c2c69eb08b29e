#pragma once
// The Windows facilities, assembled into the bundle the engine owns. Building opens no pipe,
// starts no thread and opens no device: each facility starts idle.
#include "platform/platform.hpp"

namespace cv::platform::win {

Platform build_win_platform();

// Makes the process per-monitor DPI aware (version 2), once per process.
void ensure_dpi_awareness();

}  // namespace cv::platform::win
