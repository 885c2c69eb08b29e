#pragma once
// The setup program from its command line to its exit code.
#include "setup/dispatch.hpp"

namespace cv::setup {

// Runs the process's command line; the host answers what only the process can (its rights,
// the elevated relaunch).
int setup_main(SetupHost& host);

}  // namespace cv::setup
