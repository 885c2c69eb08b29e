#pragma once
// Running a helper program from a test (python's tomllib, our own tool).
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace cv::config::testing {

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
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

}  // namespace cv::config::testing
