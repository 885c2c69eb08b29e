#pragma once
// The producer's reading of the consumer's log lines: the text since a position, made valid
// UTF-8, split into the lines to log.
#include <cstdint>
#include <string>
#include <vector>

#include "camera/shm.hpp"

namespace cv::camera {

struct DrainedLog {
  std::string text;  // valid UTF-8
  std::uint64_t next = 0;
};
DrainedLog drain_camera_log(const CameraShm& shm, std::uint64_t position);

// Non-empty lines of a drained text, a carriage return at a line's end removed.
std::vector<std::string> split_log_lines(const std::string& text);

}  // namespace cv::camera
