#include "display/power_filter.hpp"

namespace cv::display {

std::optional<platform::PowerEvent> PowerEventFilter::resume() {
  const auto now = clock_.now();
  if (last_resume_ && now - *last_resume_ < kResumeGap) return std::nullopt;
  last_resume_ = now;
  return platform::PowerEvent::Resume;
}

std::optional<platform::PowerEvent> PowerEventFilter::lid(bool closed) {
  if (closed == lid_closed_) return std::nullopt;
  lid_closed_ = closed;
  return closed ? platform::PowerEvent::LidClosed : platform::PowerEvent::LidOpened;
}

std::optional<platform::PowerEvent> PowerEventFilter::poll() {
  if (!network_due_ || clock_.now() < *network_due_) return std::nullopt;
  network_due_.reset();
  return platform::PowerEvent::NetworkChanged;
}

}  // namespace cv::display
