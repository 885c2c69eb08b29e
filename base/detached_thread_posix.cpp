#include "base/detached_thread.hpp"

#include <thread>

namespace cv {

void start_detached_thread(std::move_only_function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace cv
