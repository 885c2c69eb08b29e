#pragma once
// The keys and buttons a capture holds down, by where their press went, so that every release
// goes where its press went whatever the capture mode is by then.
#include <cstdint>
#include <set>

namespace cv::platform {

// `local`: the press reached this machine's desktop; `remote`: it was withheld from it.
struct PressedSets {
  std::set<std::uint16_t> local;
  std::set<std::uint16_t> remote;
};

// Records a press or release; returns whether the event is withheld from the desktop.
// `swallowing`: the capture mode withholds new presses.
bool track_pressed(PressedSets& sets, std::uint16_t code, bool down, bool swallowing);

}  // namespace cv::platform
