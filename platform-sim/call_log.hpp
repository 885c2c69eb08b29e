#pragma once
// An ordered record of the calls the stand-in facilities received, shared between them so a
// test can read the order in which the agent touched the machine.
#include <mutex>
#include <string>
#include <vector>

namespace cv::platform::sim {

class CallLog {
public:
  void add(std::string entry) {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }

private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

}  // namespace cv::platform::sim
