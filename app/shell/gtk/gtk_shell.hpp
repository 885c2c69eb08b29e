#pragma once
// The Linux shell: GTK 3 windows with WebKitGTK web views, an indicator in the tray.
#include <string>
#include <vector>

namespace cv::app::gtk {

// Runs the app in GTK windows until it quits; returns the exit code (1: it could not start).
int run_gtk_shell(const std::vector<std::string>& args, bool start_hidden);

}  // namespace cv::app::gtk
