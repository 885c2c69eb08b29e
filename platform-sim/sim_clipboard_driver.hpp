#pragma once
// Plays the user at a simulated machine's clipboard from outside the agent, for cross-process
// tests and the demo: a script file that the driver follows as it grows, and a record file of
// what the clipboard saw. Native build only.
//
// Script lines (blank lines and lines starting with # are skipped):
//   copy MIME=FILE [MIME=FILE ...] [sensitive]  another program copies these formats (the bytes
//                                               of each file); `sensitive` marks it as a password
//                                               manager does; a format may also be one of the
//                                               marker formats by name
//   copyfiles PATH [PATH ...]                   Explorer copies these files or folders
//   paste MIME FILE                             a program pastes MIME; the bytes go to FILE
//   pastefiles FOLDER [pace=MS]                 Explorer pastes the clipboard's files into FOLDER
//                                               (pausing MS after every 64 KiB read)
//   sleep MS
//   mark TEXT                                   "mark TEXT" once every line before it ran
// Record lines: "event formats=M:S,... text=N|none files=N sensitive=0|1" (a change reported to
// the agent), "write text size=N b3=HEX", "write offer M,...", "write files N",
// "write filelist N" (the agent's own writes), "clear", "paste MIME size=N b3=HEX",
// "pastefiles N", "mark TEXT", "error <text>".
#include <filesystem>
#include <memory>
#include <thread>

#include "platform-sim/sim_clipboard.hpp"
#include "platform/platform.hpp"

namespace cv::platform::sim {

class SimClipboardDriver {
public:
  SimClipboardDriver(std::shared_ptr<SimClipboard> clipboard, std::filesystem::path script);
  ~SimClipboardDriver();
  SimClipboardDriver(const SimClipboardDriver&) = delete;
  SimClipboardDriver& operator=(const SimClipboardDriver&) = delete;

private:
  void run(std::stop_token st);
  void execute(const std::string& line, SimClipboard& c, std::stop_token st);
  std::weak_ptr<SimClipboard> clipboard_;
  std::filesystem::path script_;
  std::jthread thread_;
};

inline constexpr const char* kSimClipboardScriptVariable = "CORVANE_SIM_CLIPBOARD";
inline constexpr const char* kSimClipboardRecordFile = "sim-clipboard.log";

// A driver for the bundle's simulated clipboard when the variable names a script; none otherwise.
// The record goes to "sim-clipboard.log" in the data folder either way.
std::unique_ptr<SimClipboardDriver> clipboard_driver_from_environment(const Platform& platform,
                                                                      const std::filesystem::path& data_dir);

}  // namespace cv::platform::sim
