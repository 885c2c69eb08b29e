#pragma once
// A thread that nobody joins: it ends on its own, and what it needs it holds itself.
//
// On Windows a std::thread detached at once could fail to start. The mingw-w64 threads library
// (winpthreads 10) races pthread_detach against the new thread's own start: under load the
// thread sometimes never ran its function (4 of 300 waits ran out after 10 s on two busy
// CPUs), or ran it on cleared state. Such threads start through the C runtime there instead.
#include <functional>

namespace cv {

// Runs `fn` on a new thread. Throws std::system_error when no thread can be made, as
// std::thread does; an exception that leaves `fn` ends the process, as with std::thread.
void start_detached_thread(std::move_only_function<void()> fn);

}  // namespace cv
