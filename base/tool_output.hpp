#pragma once
// What a tool started with its output on a pipe wrote (Windows).
#ifdef _WIN32
#include <string>

namespace cv {

// Reads `pipe` (a pipe HANDLE) until `process` (the tool's process HANDLE) has exited and the
// pipe holds nothing more, not until the pipe's end: a process the tool started can hold the
// pipe's write end long after the tool is gone (wine's desktop process, started on demand by a
// console tool, does), and waiting for the end would never return.
std::string read_pipe_until_exit(void* pipe, void* process);

}  // namespace cv
#endif
