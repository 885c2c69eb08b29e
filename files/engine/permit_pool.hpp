#pragma once
// A counting semaphore for coroutines that can be closed: every waiter then wakes with false,
// and so does every later acquire. Usable from any thread.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>

#include "base/channel.hpp"

namespace cv::files {

class PermitPool {
public:
  explicit PermitPool(std::size_t permits) : available_(permits) {}

  // True with one permit taken; false once the pool is closed.
  asio::awaitable<bool> acquire() {
    OneShot<bool>::Receiver rx;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return false;
      if (available_ > 0) {
        --available_;
        co_return true;
      }
      auto [tx, r] = OneShot<bool>::create();
      waiters_.push_back(std::move(tx));
      rx = std::move(r);
    }
    auto got = co_await rx.recv();
    co_return got.value_or(false);
  }

  void release() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    while (!waiters_.empty()) {
      auto tx = std::move(waiters_.front());
      waiters_.pop_front();
      if (tx.send(true)) return;  // handed straight to a waiter that is still there
    }
    ++available_;
  }

  void close() {
    std::deque<OneShot<bool>::Sender> woken;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      woken.swap(waiters_);
    }
    for (auto& tx : woken) tx.send(false);
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  std::size_t available() const {
    std::lock_guard lk(mu_);
    return available_;
  }

private:
  mutable std::mutex mu_;
  std::size_t available_;
  bool closed_ = false;
  std::deque<OneShot<bool>::Sender> waiters_;
};

}  // namespace cv::files
