#include "platform-sim/script_follower.hpp"

#include <fstream>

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

}  // namespace cv::platform::sim
