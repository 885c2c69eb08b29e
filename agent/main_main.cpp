// corvane-agent: the per-user agent and its short command-line modes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/startup.hpp"
#ifdef _WIN32
#include "platform-windows/console.hpp"
#endif

#ifdef _WIN32
// A program of the graphical subsystem: the logon task and "Send to" open no console window.
// The modes given an argument print, so they show their text in the console they were started
// from; the normal agent runs without one.
int main() {
  const std::vector<std::string> args = cv::platform::win::process_arguments();
  if (!args.empty()) cv::platform::win::attach_parent_console();
  const int code = cv::agent::dispatch(args);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::exit(cv::agent::dispatch(args));
}
#endif
