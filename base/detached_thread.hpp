#pragma once
// A thread that nobody joins: it ends on its own, and what it needs it holds itself.
//
// On Windows a std::thread that is detached once its function has returned, but before it has
// exited, leaves a stale record behind: the mingw-w64 threads library (winpthreads 10) hands
// the thread's record to the next thread it starts, and the old thread's exit callback then
// destroys that record's lock or clears it. The next thread then never runs its function, or
// crashes (on two busy CPUs under wine, 1 to 12 in 300 short threads detached at once). Such
// threads start through the C runtime there instead, with no record of their own to recycle.
#include <functional>

namespace cv {

// Runs `fn` on a new thread. Throws std::system_error when no thread can be made, as
// std::thread does; an exception that leaves `fn` ends the process, as with std::thread.
void start_detached_thread(std::move_only_function<void()> fn);

}  // namespace cv
