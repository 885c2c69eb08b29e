#include "platform-windows/console.hpp"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>

#include "platform-windows/win.hpp"

namespace cv::platform::win {

std::vector<std::string> process_arguments() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; argv && i < argc; ++i) args.push_back(from_wide(argv[i]));
  if (argv) ::LocalFree(argv);
  return args;
}

namespace {
bool leads_nowhere(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  return h == nullptr || h == INVALID_HANDLE_VALUE;
}
}  // namespace

void attach_parent_console() {
  // Asked before attaching, which may fill empty standard handles with the console's own.
  const bool out_free = leads_nowhere(STD_OUTPUT_HANDLE);
  const bool err_free = leads_nowhere(STD_ERROR_HANDLE);
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The C runtime set up its streams at start, when there was no console: they write nowhere
  // until they are opened on the console.
  if (out_free) std::freopen("CONOUT$", "w", stdout);
  if (err_free) std::freopen("CONOUT$", "w", stderr);
}

}  // namespace cv::platform::win
