#pragma once
// Small helpers shared by this folder's tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace cv::config::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace cv::config::testing
