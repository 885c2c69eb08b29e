#pragma once
// Keep-awake while focus mode runs: the machine neither sleeps nor turns its display off for
// lack of local input. Windows ties a thread's execution state to that thread and keeps it while
// the thread lives, so one long-lived thread, started by the first switch-on, makes every
// request in the order they were made, and clears it on its way out. The execution-state call
// is injected, so the logic runs and is tested off Windows too.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace cv::display {

// SetThreadExecutionState's values: continuous with system and display required, and
// continuous alone, which clears the other two.
inline constexpr std::uint32_t kExecutionStateAwake = 0x80000003u;
inline constexpr std::uint32_t kExecutionStateCleared = 0x80000000u;

class KeepAwake {
public:
  using SetExecutionState = std::function<void(std::uint32_t state)>;
  // Starts a thread; fails with std::system_error as std::thread does.
  using StartThread = std::function<std::thread(std::function<void()> body)>;

  explicit KeepAwake(SetExecutionState set_state, StartThread start = {});
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Switching off before the first switch-on does nothing. A thread that fails to start is
  // logged, and the next switch-on tries again.
  void set(bool on);
  // Ends the thread, which clears the request first; later switches start a new one.
  void stop();

private:
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<bool> queue;
    bool closed = false;
    std::thread thread;
  };
  static void loop(Worker& w, const SetExecutionState& set_state);

  SetExecutionState set_state_;
  StartThread start_;
  std::mutex mu_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace cv::display
