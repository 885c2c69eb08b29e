// corvane-setup.exe as a standard user meets it, for wine, where every process runs elevated
// and "runas" raises nothing: the program is told it lacks administrator rights, except in the
// copy its own relaunch starts, which gets the process's real answer, as after a consent on
// Windows. Everything else is the shipped program.
#include "setup/entry_win.hpp"
#include "setup/system_win.hpp"

namespace {

class StandardUserHost : public cv::setup::WinSetupHost {
 public:
  bool process_is_elevated() override { return is_relaunched_copy() && WinSetupHost::process_is_elevated(); }
};

}  // namespace

int wmain() {
  StandardUserHost host;
  return cv::setup::setup_main(host);
}
