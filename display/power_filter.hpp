#pragma once
// What the power watch makes of the machine's notifications before the engine sees them: one
// Resume per wake-up (none within 3 s of the last), lid events only on a real change (the lid
// counts as open at the start), and one NetworkChanged 500 ms after the last notification of a
// burst. Time comes from the injected clock; the owner calls poll() when network_due() comes.
#include <chrono>
#include <optional>

#include "base/clock.hpp"
#include "platform/power.hpp"

namespace cv::display {

class PowerEventFilter {
public:
  static constexpr std::chrono::milliseconds kResumeGap{3000};
  static constexpr std::chrono::milliseconds kNetworkMerge{500};

  explicit PowerEventFilter(const Clock& clock) : clock_(clock) {}
  std::optional<platform::PowerEvent> suspend() { return platform::PowerEvent::Suspend; }
  std::optional<platform::PowerEvent> resume();
  std::optional<platform::PowerEvent> lid(bool closed);
  // Starts the merge window over.
  void network_changed() { network_due_ = clock_.now() + kNetworkMerge; }
  std::optional<Clock::steady::time_point> network_due() const { return network_due_; }
  std::optional<platform::PowerEvent> poll();

private:
  const Clock& clock_;
  bool lid_closed_ = false;
  std::optional<Clock::steady::time_point> last_resume_;
  std::optional<Clock::steady::time_point> network_due_;
};

}  // namespace cv::display
