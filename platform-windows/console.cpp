#include "platform-windows/console.hpp"

#include <windows.h>

#include <shellapi.h>

#include <io.h>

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
// Whether the C runtime's stream writes nowhere: a program of the graphical subsystem started
// without redirection has no handle behind it, or one that is not valid in this process.
bool leads_nowhere(std::FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return true;
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(h) == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR;
}
}  // namespace

void attach_parent_console() {
  // Asked before attaching, which may give the process new standard handles.
  const bool out_free = leads_nowhere(stdout);
  const bool err_free = leads_nowhere(stderr);
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The C runtime set up its streams at start, when there was no console: they write nowhere
  // until they are opened on the console.
  if (out_free && std::freopen("CONOUT$", "w", stdout)) ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  if (err_free && std::freopen("CONOUT$", "w", stderr)) ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
}

}  // namespace cv::platform::win
