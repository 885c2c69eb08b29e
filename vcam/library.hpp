#pragma once
// What all objects of the camera source share: the counts behind DllCanUnloadNow, the camera
// section (opened lazily, never created here) and the log lines it carries to the agent.
#include <windows.h>

#include <atomic>
#include <string>
#include <string_view>

#include "camera/section.hpp"

namespace cv::vcam {

extern std::atomic<long> g_objects;
extern std::atomic<long> g_locks;

// The open camera section, or null. Opens an existing one only: without the agent there is
// nothing to show but the idle placeholder, and a section made here would carry this process's
// access rules instead of the agent's. Tried at most once a second.
camera::CameraSection* shared_camera() noexcept;
// The section when it is already open; never tries to open it.
camera::CameraSection* opened_camera() noexcept;

// Appends "[pid N] text" to the section's log ring; nothing without a section.
void camera_log(std::string_view text) noexcept;

// The system's message for a failure code followed by the code, "(0x80070057)".
std::string failure_text(HRESULT hr);

}  // namespace cv::vcam
