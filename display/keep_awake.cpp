#include "display/keep_awake.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread_name.hpp"

namespace cv::display {

namespace {
constexpr std::string_view kKeepAwakeLog = "corvane_platform_windows::power";
}  // namespace

KeepAwake::KeepAwake(SetExecutionState set_state, StartThread start)
    : set_state_(std::move(set_state)), start_(std::move(start)) {
  if (!start_) start_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

KeepAwake::~KeepAwake() { stop(); }

void KeepAwake::loop(Worker& w, const SetExecutionState& set_state) {
  name_this_thread("cv-keep-awake");
  std::unique_lock lk(w.mu);
  for (;;) {
    w.cv.wait(lk, [&] { return w.closed || !w.queue.empty(); });
    if (w.queue.empty()) break;
    const bool on = w.queue.front();
    w.queue.pop_front();
    set_state(on ? kExecutionStateAwake : kExecutionStateCleared);
  }
  set_state(kExecutionStateCleared);
}

void KeepAwake::set(bool on) {
  std::lock_guard lk(mu_);
  if (!worker_) {
    if (!on) return;
    auto w = std::make_unique<Worker>();
    try {
      w->thread = start_([raw = w.get(), this] { loop(*raw, set_state_); });
    } catch (const std::system_error& e) {
      CV_LOG_WARN(kKeepAwakeLog, fmt::format("keep-awake thread failed to start: {}", e.code().message()));
      return;
    }
    worker_ = std::move(w);
  }
  {
    std::lock_guard q(worker_->mu);
    worker_->queue.push_back(on);
  }
  worker_->cv.notify_all();
}

void KeepAwake::stop() {
  std::unique_ptr<Worker> w;
  {
    std::lock_guard lk(mu_);
    w = std::move(worker_);
  }
  if (!w) return;
  {
    std::lock_guard lk(w->mu);
    w->closed = true;
  }
  w->cv.notify_all();
  if (w->thread.joinable()) w->thread.join();
}

}  // namespace cv::display
