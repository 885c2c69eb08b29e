#include "camera/log_drain.hpp"

#include "base/utf8.hpp"

namespace cv::camera {

DrainedLog drain_camera_log(const CameraShm& shm, std::uint64_t position) {
  auto raw = shm.drain_log(position);
  return {to_valid_utf8(raw.bytes), raw.next};
}

std::vector<std::string> split_log_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

}  // namespace cv::camera
