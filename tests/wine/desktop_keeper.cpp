// Keeps a wine prefix's desktop up for a whole run of tests: wine-run --server starts it, with
// nothing of its caller attached, and `wineserver -k` ends it.
// Wine starts explorer.exe /desktop for the first program that needs the desktop window and gives
// it that program's standard error. While explorer lives, wine's server holds that handle, so
// ctest saw the program's output open and waited for it long after the program had ended; and
// explorer ends a while after the desktop's last user, so a later test started the next one and
// waited in turn. Started first, this program is the one whose (empty) handles explorer gets, and
// a thread of it waiting for messages keeps the desktop in use, so explorer stays.
// Prints "ready" once the desktop window is there: a program started after that finds the
// desktop and starts no explorer of its own.
#include <windows.h>

#include <cstdio>

int main() {
  if (GetDesktopWindow() == nullptr) {
    std::fprintf(stderr, "cv_wine_desktop_keeper: wine made no desktop window\n");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
