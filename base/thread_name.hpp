#pragma once
// Names the calling thread for debuggers, process lists and crash dumps, where the system
// supports it. Our names are ASCII; POSIX keeps the first 15 characters.
#include <string_view>

namespace cv {

void name_this_thread(std::string_view name);

}  // namespace cv
