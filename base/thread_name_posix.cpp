#include "base/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace cv {

void name_this_thread(std::string_view name) {
  // Longer names are refused outright (ERANGE), so they are cut instead.
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace cv
