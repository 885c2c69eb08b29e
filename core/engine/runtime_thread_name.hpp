#pragma once
// Names the calling thread for debuggers and process lists (runtime_posix.cpp, runtime_win.cpp).
// The name is ASCII and at most 15 characters, the most POSIX keeps.
namespace cv::engine {

void name_this_thread(const char* name);

}  // namespace cv::engine
