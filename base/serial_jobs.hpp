#pragma once
// Jobs run on a pool one at a time, in the order they were given: what a strand of the pool
// gives, except that this owns its lock. A strand's lock belongs to the pool, so a strand held by
// something destroyed after the pool (a coroutine frame or a feature that a loop destroys at its
// shutdown, after the pool has gone) locks freed memory.
#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace cv {

class SerialJobs : public std::enable_shared_from_this<SerialJobs> {
public:
  explicit SerialJobs(asio::any_io_executor pool) : pool_(std::move(pool)) {}
  void post(std::move_only_function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
      if (running_) return;
      running_ = true;
    }
    asio::post(pool_, [self = shared_from_this()] { self->drain(); });
  }

private:
  void drain() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::lock_guard lk(mu_);
        if (jobs_.empty()) {
          running_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  asio::any_io_executor pool_;
  std::mutex mu_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool running_ = false;
};

}  // namespace cv
