#pragma once
// What the supervisor shares with the service pipe: the helper's status, the console user's
// SID (who may open the pipe), the signal that this user changed, and the cable microphone.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "service/server/svc_access.hpp"
#include "service/server/svc_cable_mic.hpp"

namespace cv::service {

struct HelperStatusRecord {
  std::uint32_t pid = 0;
  std::uint32_t session = 0;
  bool running = false;
  bool operator==(const HelperStatusRecord&) const = default;
};

class ServiceState {
public:
  explicit ServiceState(std::shared_ptr<CableMicState> cable_mic)
      : access_changed(std::make_shared<Notify>()), cable_mic(std::move(cable_mic)) {}

  HelperStatusRecord helper_status() const {
    std::lock_guard lk(mu_);
    return helper_;
  }
  void publish_helper(HelperStatusRecord r) {
    std::lock_guard lk(mu_);
    helper_ = r;
  }
  std::optional<std::string> console_user_sid() const {
    std::lock_guard lk(sid_mu_);
    return sid_;
  }
  // Stores the SID and raises access_changed when it differs from the stored one.
  void set_console_user_sid(std::optional<std::string> sid) {
    {
      std::lock_guard lk(sid_mu_);
      if (sid_ == sid) return;
      sid_ = std::move(sid);
    }
    access_changed->notify_one();
  }
  // The service pipe's access: the console user (when known) and the high-integrity label.
  PipeAccess service_pipe_access() const { return PipeAccess{console_user_sid(), true}; }

  const std::shared_ptr<Notify> access_changed;
  const std::shared_ptr<CableMicState> cable_mic;

private:
  mutable std::mutex mu_;
  HelperStatusRecord helper_;
  mutable std::mutex sid_mu_;
  std::optional<std::string> sid_;
};

// A queue between threads with a timed receive.
template <class T>
class BlockingQueue {
public:
  void push(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  // Messages queued before the close are still handed out.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  enum class Status { Value, TimedOut, Closed };
  template <class TimePoint>
  Status receive_until(TimePoint deadline, T& out) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return !q_.empty() || closed_; });
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      return Status::Value;
    }
    return closed_ ? Status::Closed : Status::TimedOut;
  }
  Status receive(T& out) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return Status::Closed;
    out = std::move(q_.front());
    q_.pop_front();
    return Status::Value;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

namespace event {
struct Stop { bool operator==(const Stop&) const = default; };
struct SessionChange {
  std::uint32_t event_type = 0;
  std::uint32_t session_id = 0;
  bool operator==(const SessionChange&) const = default;
};
}  // namespace event
using ServiceEvent = std::variant<event::Stop, event::SessionChange>;

}  // namespace cv::service
