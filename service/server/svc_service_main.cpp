// corvane-service.exe
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "platform-windows/win.hpp"
#include "service/server/svc_entry.hpp"

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; argv && i < argc; ++i) args.push_back(cv::platform::win::from_wide(argv[i]));
  if (argv) ::LocalFree(argv);
  const int code = cv::service::service_entry(args);
  std::fflush(stdout);
  std::fflush(stderr);
  ::ExitProcess(static_cast<UINT>(code));
}
