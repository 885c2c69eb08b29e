#pragma once
// The window of one shown pairing code on the code-showing side: valid 120 s, used once,
// locked for 60 s after every third wrong code.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "net/error.hpp"

namespace cv::net {

inline constexpr std::chrono::seconds kPairingWindowLife{120};
inline constexpr std::chrono::seconds kPairingLockout{60};
inline constexpr std::uint32_t kPairingStrikes = 3;

// A fresh six-digit code ("000042") from the system's secure random source.
std::string generate_pairing_code();
// The code for one 32-bit draw, or nothing when the draw must be rejected to avoid bias.
std::optional<std::string> pairing_code_from_draw(std::uint32_t v);

class PairingWindow {
public:
  explicit PairingWindow(std::string code, const Clock& clock = SystemClock::instance());
  PairingWindow(const PairingWindow&) = delete;
  PairingWindow& operator=(const PairingWindow&) = delete;

  const std::string& code() const { return code_; }
  Clock::steady::time_point expires_at() const { return expires_at_; }

  std::expected<void, NetError> check() const;
  std::uint64_t seconds_left() const;
  void record_failure();
  void mark_used();

  // One pairing attempt, reserved by begin_attempt. Attempts that run at the same time each
  // hold one of the strikes left before the lockout, so parallel connections cannot try more
  // codes than one connection after another could. Dropping it unresolved frees its strike.
  class Attempt {
  public:
    Attempt(Attempt&& o) noexcept : window_(std::exchange(o.window_, nullptr)) {}
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt() { release(); }
    void failed();     // a wrong code: counts as record_failure
    void succeeded();  // the partner confirmed: marks the code used
  private:
    friend class PairingWindow;
    explicit Attempt(PairingWindow* w) : window_(w) {}
    void release();
    PairingWindow* window_;
  };
  // check() and the reservation under one lock; refused like check(), and with a one-second
  // lock while every strike left is held by an attempt still running.
  std::expected<Attempt, NetError> begin_attempt();

private:
  std::expected<void, NetError> check_locked(Clock::steady::time_point now) const;
  void record_failure_locked(Clock::steady::time_point now);

  const std::string code_;
  const Clock& clock_;
  const Clock::steady::time_point expires_at_;
  mutable std::mutex mu_;
  std::optional<Clock::steady::time_point> locked_until_;
  std::uint32_t failures_ = 0;
  std::uint32_t in_flight_ = 0;
  bool used_ = false;
};

// The engine's check when a pairing connection arrives: with no code shown the attempt is
// refused as an expired code.
std::expected<PairingWindow::Attempt, NetError> begin_pairing_attempt(PairingWindow* window);

}  // namespace cv::net
