#pragma once
// The program's entry: the mode chosen by the command line, run to its end.
#include <string>
#include <vector>

namespace cv::service {

// The arguments without the program name; the result is the process exit code.
int service_entry(const std::vector<std::string>& args);
// The helper mode, given the arguments after --helper.
int run_helper_mode(const std::vector<std::string>& args);

}  // namespace cv::service
