#pragma once
// Tests only: running a helper program (an oracle such as python or certtool, our own tool).
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <string>

namespace cv::test {

struct CommandResult {
  int status = -1;  // exit code, or -1 when the command did not exit normally
  std::string out;
};

// Runs a shell command and collects its standard output.
inline CommandResult run_command(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
#ifdef _WIN32
  r.status = st;  // the exit code itself
#else
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
#endif
  return r;
}

// Its standard output alone.
inline std::string output_of(const std::string& cmd) { return run_command(cmd).out; }

}  // namespace cv::test
