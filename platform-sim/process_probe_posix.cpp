#include "platform-sim/process_probe.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace cv::platform::sim {

display::ProcessFacts probe_process(std::uint32_t pid) {
  display::ProcessFacts f;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return f;  // no such process
  f.open = display::ProcessFacts::Open::Opened;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return f;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  rest >> state;
  f.still_active = state != "Z" && state != "X";
  std::string field;
  for (int i = 4; i < 22 && rest >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  if (!(rest >> start_ticks)) return f;
  std::ifstream boot("/proc/stat");
  for (std::string l; std::getline(boot, l);) {
    if (l.rfind("btime ", 0) == 0) {
      const unsigned long long btime = std::stoull(l.substr(6));
      const long tick = sysconf(_SC_CLK_TCK);
      if (tick > 0) f.created_ms = btime * 1000 + start_ticks * 1000 / static_cast<unsigned long long>(tick);
    }
  }
  return f;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace cv::platform::sim
