#include "platform/pressed_keys.hpp"

namespace cv::platform {

bool track_pressed(PressedSets& sets, std::uint16_t code, bool down, bool swallowing) {
  if (down) {
    // An auto-repeat of a key pressed locally is withheld once the mode calls for it; its press
    // stays recorded as local, so its release still reaches the desktop.
    if (sets.local.contains(code)) return swallowing;
    if (sets.remote.contains(code)) return true;
    (swallowing ? sets.remote : sets.local).insert(code);
    return swallowing;
  }
  if (sets.remote.erase(code)) return true;
  sets.local.erase(code);
  return false;
}

}  // namespace cv::platform
