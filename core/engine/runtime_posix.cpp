#include <pthread.h>

#include "core/engine/runtime_thread_name.hpp"

namespace cv::engine {

void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace cv::engine
