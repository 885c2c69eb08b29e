#pragma once
// Drives the simulated desktop of an agent from outside its process, for cross-process tests
// and the demo: a script file that the driver follows as it grows plays the user at the
// simulated machine, and a record file shows what happened there (every injected call and the
// desktop's state: cursor, held keys and buttons, capture mode). Native build only.
//
// Script lines (blank lines and lines starting with # are skipped):
//   move DX DY [COUNT [HZ]]   COUNT mouse motions (default 1) at HZ per second (default 1000)
//   key HID down|up           a key of the keyboard
//   button N down|up          a mouse button, 0 left .. 4 second extra
//   cursor X Y                the user puts the pointer there
//   locks LIST|none           the lock keys that are on: caps, num, scroll, joined by commas
//   sleep MS
//   wait capture|remote|local until the capture runs / has given input away / has it back (60 s at most)
//   mark TEXT                 writes "mark TEXT" into the record once every line before it ran
// Record lines: "inject <call>", "state cursor=X,Y keys=A,B buttons=N mode=M capture=0|1
// pressed=A,B locks=LIST" (pressed: keys the desktop itself holds; locks: the lock keys on, as
// in the script), "mark TEXT", "error <text>".
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform-sim/sim_desktop.hpp"
#include "platform/platform.hpp"

namespace cv::platform::sim {

class SimDesktopDriver {
public:
  SimDesktopDriver(std::shared_ptr<SimDesktop> desktop, std::shared_ptr<SimCapture> capture,
                   std::shared_ptr<SimInjector> injector, std::filesystem::path script, std::filesystem::path record);
  ~SimDesktopDriver();
  SimDesktopDriver(const SimDesktopDriver&) = delete;
  SimDesktopDriver& operator=(const SimDesktopDriver&) = delete;

private:
  struct Live {
    std::shared_ptr<SimDesktop> desktop;
    std::shared_ptr<SimCapture> capture;
    std::shared_ptr<SimInjector> injector;
  };
  // The facilities while the agent still has them. The driver holds them only for one step:
  // they must end with the agent's platform, not with the driver at process exit.
  std::optional<Live> live() const;
  void run(std::stop_token st);

  std::weak_ptr<SimDesktop> desktop_;
  std::weak_ptr<SimCapture> capture_;
  std::weak_ptr<SimInjector> injector_;
  std::filesystem::path script_;
  std::filesystem::path record_;
  std::jthread thread_;
};

// The environment variable that names the script file; the record goes to "sim-desktop.log"
// in the data folder.
inline constexpr const char* kSimScriptVariable = "CORVANE_SIM_SCRIPT";
inline constexpr const char* kSimRecordFile = "sim-desktop.log";

// A driver for the bundle's simulated desktop when the variable names a script; none
// otherwise or when the bundle is not the simulated one.
std::unique_ptr<SimDesktopDriver> driver_from_environment(const Platform& platform, const std::filesystem::path& data_dir);

}  // namespace cv::platform::sim
