// corvane-setup.exe: parses its command line, sets up its log, and runs one command.
#include "setup/entry_win.hpp"
#include "setup/system_win.hpp"

int wmain() {
  cv::setup::WinSetupHost host;
  return cv::setup::setup_main(host);
}
