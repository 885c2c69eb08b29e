#include "base/tool_output.hpp"

#include <windows.h>

#include <algorithm>

namespace cv {

std::string read_pipe_until_exit(void* pipe, void* process) {
  std::string out;
  char buf[4096];
  bool exited = false;
  for (;;) {
    DWORD avail = 0;
    // Fails once every write end is closed: all has been read.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) break;
    if (avail > 0) {
      DWORD n = 0;
      if (!ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) break;
      out.append(buf, n);
      continue;
    }
    // Nothing waiting: done once the tool has exited (it can write no more), else wait a little.
    if (exited) break;
    exited = WaitForSingleObject(process, 10) == WAIT_OBJECT_0;
  }
  return out;
}

}  // namespace cv
