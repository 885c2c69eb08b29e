#pragma once
// The Windows shell: three windows, the notification-area icon with its menu, the native
// file dialog and the single instance.
#include <string>
#include <vector>

namespace cv::app::win {

int run_win_shell(const std::vector<std::string>& args, bool start_hidden);

}  // namespace cv::app::win
