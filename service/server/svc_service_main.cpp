// corvane-service.exe
#include <windows.h>

#include <cstdio>

#include "platform-windows/console.hpp"
#include "service/server/svc_entry.hpp"

int main() {
  // A console program: its console mode runs in a terminal, the service has no console, and
  // the service starts the helper without a window.
  const int code = cv::service::service_entry(cv::platform::win::process_arguments());
  std::fflush(stdout);
  std::fflush(stderr);
  ::ExitProcess(static_cast<UINT>(code));
}
