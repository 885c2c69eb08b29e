#include "camera/vcam_control.hpp"

namespace cv::camera {

bool pictures_live(std::uint64_t pictures, std::uint64_t last_picture_ms, std::uint64_t now_ms) {
  if (pictures == 0) return false;
  const std::uint64_t age = now_ms > last_picture_ms ? now_ms - last_picture_ms : 0;
  return age < 1000;
}

platform::PictureState placeholder_state(bool session, const std::optional<RouteSeen>& route,
                                         const std::optional<StatusSeen>& status) {
  if (!session) return platform::PictureState::Idle;
  if (route && !(route->enabled && route->available)) return platform::PictureState::Unavailable;
  if (!status || status->streaming || !status->error) return platform::PictureState::Waiting;
  return platform::PictureState::Unavailable;
}

std::optional<platform::PictureState> PictureStateSent::next(bool live, platform::PictureState placeholder) {
  if (live) {
    sent_ = platform::PictureState::Streaming;
    return std::nullopt;
  }
  if (sent_ == placeholder) return std::nullopt;
  sent_ = placeholder;
  return placeholder;
}

std::optional<bool> VirtualCameraSwitch::decide(bool on_wanted, clock::time_point now) {
  if (on_wanted) {
    deadline_.reset();
    if (value_ == Value::On) return std::nullopt;
    value_ = Value::On;
    return true;
  }
  if (value_ == Value::Off) return std::nullopt;
  if (!deadline_) deadline_ = now + kOffDelay;
  if (now < *deadline_) return std::nullopt;
  // The deadline stays until on is wanted again.
  value_ = Value::Off;
  return false;
}

}  // namespace cv::camera
