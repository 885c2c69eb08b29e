#include "platform-sim/script_follower.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

namespace cv::platform::sim {

void follow_script_lines(const std::filesystem::path& path, std::stop_token st, const std::function<bool()>& live,
                         const std::function<void(const std::string&)>& execute, const std::function<void()>& idle) {
  std::ifstream in;
  std::string partial;
  while (!st.stop_requested() && live()) {
    if (!in.is_open()) {
      in.open(path);
      if (!in.is_open()) {
        idle();
        continue;
      }
    }
    bool ran = false;
    for (char ch; in.get(ch);) {
      if (ch != '\n') {
        partial += ch;
        continue;
      }
      execute(partial);
      partial.clear();
      ran = true;
      if (st.stop_requested()) break;
    }
    in.clear();  // at the end for now: more may be appended
    if (!ran) idle();
  }
}

bool idle_until(std::stop_token st, std::chrono::steady_clock::time_point until, std::chrono::milliseconds poll,
                const std::function<void()>& flush) {
  using steady = std::chrono::steady_clock;
  while (!st.stop_requested()) {
    flush();
    const auto now = steady::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<steady::duration>(until - now, poll));
  }
  return false;
}

}  // namespace cv::platform::sim
