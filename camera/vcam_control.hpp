#pragma once
// The laptop's decisions about its virtual camera: which picture state it shows, and when the
// registered camera is switched on or off. Repeated on every tick, so each answers only what
// changed.
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/virtual_camera.hpp"

namespace cv::camera {

// Pictures count as live while the last one is less than a second old (a stamp from the
// future counts as now).
bool pictures_live(std::uint64_t pictures, std::uint64_t last_picture_ms, std::uint64_t now_ms);

// What the PC last said: its route and, if any, its webcam's status.
struct RouteSeen {
  bool enabled = false;
  bool available = false;
};
struct StatusSeen {
  bool streaming = false;
  bool error = false;  // the PC reported an error text
};

// The placeholder state while no live pictures flow.
platform::PictureState placeholder_state(bool session, const std::optional<RouteSeen>& route,
                                         const std::optional<StatusSeen>& status);

// The last picture state handed on. Live pictures are only recorded: pushing a picture already
// puts the camera into Streaming.
class PictureStateSent {
public:
  // The state to hand on now, none when it is already there.
  std::optional<platform::PictureState> next(bool live, platform::PictureState placeholder);
  std::optional<platform::PictureState> sent() const { return sent_; }

private:
  std::optional<platform::PictureState> sent_;  // none: nothing sent yet
};

// Switches the virtual camera on at once when wanted, and off only after it was unwanted for
// 30 s, so a route that flickers never makes apps lose the camera. Starts unset: the first
// evaluation either switches on, or off 30 s later even if this process never switched it on.
class VirtualCameraSwitch {
public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kOffDelay{30};
  enum class Value : std::uint8_t { Off = 0, On = 1, Unset = 2 };

  // The switch to make now (true on, false off), none when nothing changes.
  std::optional<bool> decide(bool on_wanted, clock::time_point now);
  Value value() const { return value_; }
  std::optional<clock::time_point> off_deadline() const { return deadline_; }

private:
  Value value_ = Value::Unset;
  std::optional<clock::time_point> deadline_;
};

}  // namespace cv::camera
