#pragma once
// Drives an agent's stand-in video and power facilities from outside its process, for the
// cross-process tests of focus mode: a script file that the driver follows as it grows plays
// the user and the machine (a screen that stands still, a capture opened anew, a viewer that
// hangs or is closed, the lid), and a record file shows what the facilities did. Native build only.
//
// Script lines (blank lines and lines starting with # are skipped):
//   capture stall|run        the screen stands still (a fresh capture still gets one picture) / moves again
//   capture reopen           the capture is opened anew, as after a lost access, with a new pointer shape
//   encoder damage|heal      the encoder's pictures go out damaged past their unit headers (each
//                            codec's decoder rejects them) / whole again
//   encoder unreadable       the pictures' unit headers are damaged too (the HEVC decoder skips
//                            them without a word: no error, no picture)
//   present block|unblock    showing a picture hangs until unblocked (or the window closes)
//   viewer close             the user closes the viewer windows open now
//   lid close|open           the laptop's lid
//   sleep MS
//   mark TEXT                writes "mark TEXT" into the record once every line before it ran
// Record lines: "state stalled=0|1 reopens=N shape=H damaged=0|1 blocked=0|1 shown_shape=H closes=N
// awake=system+display|-" (shape: the pointer shape the capture draws; shown_shape: the one the
// viewer shows; H a short hash or "-"; awake: what the power facility is asked to keep up),
// "mark TEXT", "error <text>".
#include <filesystem>
#include <memory>
#include <thread>

#include "platform-sim/sim_facilities.hpp"
#include "platform-sim/video/sim_video.hpp"
#include "platform/platform.hpp"

namespace cv::platform::sim {

class SimVideoDriver {
public:
  SimVideoDriver(std::shared_ptr<CaptureScript> capture, std::shared_ptr<PresenterScript> presenter,
                 std::shared_ptr<SimPowerControl> power, std::filesystem::path script, std::filesystem::path record);
  ~SimVideoDriver();
  SimVideoDriver(const SimVideoDriver&) = delete;
  SimVideoDriver& operator=(const SimVideoDriver&) = delete;

private:
  void run(std::stop_token st);

  std::shared_ptr<CaptureScript> capture_;
  std::shared_ptr<PresenterScript> presenter_;
  std::weak_ptr<SimPowerControl> power_;
  std::filesystem::path script_;
  std::filesystem::path record_;
  std::jthread thread_;
};

// The environment variable that names the script file; the record goes to "sim-video.log" in
// the data folder.
inline constexpr const char* kSimVideoScriptVariable = "CORVANE_SIM_VIDEO_SCRIPT";
inline constexpr const char* kSimVideoRecordFile = "sim-video.log";

// A driver for the bundle's stand-in video facility when the variable names a script; none
// otherwise or when the bundle's video facility is not the stand-in.
std::unique_ptr<SimVideoDriver> video_driver_from_environment(const Platform& platform,
                                                              const std::filesystem::path& data_dir);

}  // namespace cv::platform::sim
