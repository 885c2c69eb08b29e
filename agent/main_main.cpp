// corvane-agent: the per-user agent and its short command-line modes.
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::exit(cv::agent::dispatch(args));
}
