// A second process for the tests of the Windows facilities.
// usage: cv_win_probe mutex NAME   exit 0 acquired, 3 already held, 1 could not be created
#include <cstdio>
#include <cstring>

#include "platform-windows/instance_mutex.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "mutex") == 0) {
    auto m = cv::platform::win::acquire_instance_mutex(argv[2]);
    if (m) return 0;
    std::fprintf(stderr, "%s\n", m.error().error.display().c_str());
    return m.error().already_running ? 3 : 1;
  }
  std::fprintf(stderr, "usage: cv_win_probe mutex NAME\n");
  return 2;
}
