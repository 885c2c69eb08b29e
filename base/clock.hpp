#pragma once
// Time comes from an injected Clock so that ticks, heartbeats and back-offs can be tested
// without sleeping. `now()` is monotonic; `wall()` is the calendar time for stamps and files.
#include <atomic>
#include <chrono>
#include <mutex>

namespace cv {

class Clock {
public:
  using steady = std::chrono::steady_clock;
  using system = std::chrono::system_clock;
  virtual ~Clock() = default;
  virtual steady::time_point now() const = 0;
  virtual system::time_point wall() const = 0;
};

class SystemClock final : public Clock {
public:
  steady::time_point now() const override { return steady::now(); }
  system::time_point wall() const override { return system::now(); }
  static SystemClock& instance() {
    static SystemClock c;
    return c;
  }
};

// A clock that moves only when told to; both readings advance together.
class ManualClock final : public Clock {
public:
  explicit ManualClock(system::time_point wall_start = system::time_point{std::chrono::hours(24 * 365 * 50)})
      : steady_(steady::time_point{std::chrono::hours(1)}), wall_(wall_start) {}
  steady::time_point now() const override {
    std::lock_guard lk(mu_);
    return steady_;
  }
  system::time_point wall() const override {
    std::lock_guard lk(mu_);
    return wall_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<system::duration>(d);
  }
  void set_wall(system::time_point t) {
    std::lock_guard lk(mu_);
    wall_ = t;
  }

private:
  mutable std::mutex mu_;
  steady::time_point steady_;
  system::time_point wall_;
};

}  // namespace cv
