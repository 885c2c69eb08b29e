#pragma once
// Hidden windows for facility threads that wait for window messages, and thread names.
#include <windows.h>

#include <expected>
#include <string_view>

#include "platform/error.hpp"

namespace cv::platform::win {

// Registers the window class (a class registered before counts as done) and creates one window
// of it, titled with the class name, with `param` as its creation parameter. Message-only: a
// window that only receives what is posted or sent to it. Otherwise a hidden top-level window,
// which also receives the messages broadcast to all top-level windows.
std::expected<HWND, PlatformError> create_message_window(std::string_view class_name, WNDPROC proc, void* param,
                                                         bool message_only);

// Dispatches the calling thread's messages until WM_QUIT or a failed GetMessageW.
void run_message_loop();

}  // namespace cv::platform::win
