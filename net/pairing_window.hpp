#pragma once
// The window of one shown pairing code on the code-showing side: valid 120 s, used once,
// locked for 60 s after every third wrong code.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "net/error.hpp"
#include "net/refusal_burst.hpp"

namespace cv::net {

inline constexpr std::chrono::seconds kPairingWindowLife{120};
inline constexpr std::chrono::seconds kPairingLockout{60};
inline constexpr std::uint32_t kPairingStrikes = 3;
// Why a guess is refused while every strike left is held by guesses still being checked: no code
// was wrong yet, so nothing is locked; the user can try again in a few seconds.
inline constexpr std::string_view kReasonGuessesInFlight = "Ein anderer Code wird gerade geprüft";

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
  // A pairing has used this code: every later attempt is refused.
  bool used() const;

  // One guess: taken when the partner's PairSpake arrives, held until its confirmation has been
  // checked. Guesses that run at the same time each hold one of the strikes left before the
  // lockout, so parallel connections cannot try more codes than one connection after another
  // could. A connection that never sends its PairSpake holds nothing. Dropping a guess
  // unresolved frees its strike.
  class Guess {
  public:
    Guess(Guess&& o) noexcept : window_(std::exchange(o.window_, nullptr)) {}
    Guess& operator=(Guess&&) = delete;
    ~Guess() { release(); }
    // A wrong code, or a guess whose confirmation never came (whatever ended its connection):
    // counts as record_failure. True when this failure started a lockout.
    bool failed();
    void succeeded();  // the partner confirmed: marks the code used
  private:
    friend class PairingWindow;
    explicit Guess(PairingWindow* w) : window_(w) {}
    void release();
    PairingWindow* window_;
  };
  // check() and the reservation under one lock; refused like check(), and while every strike
  // left is held by a guess still running with the Pairing error kReasonGuessesInFlight (the
  // window is not locked: only the third wrong code locks it).
  std::expected<Guess, NetError> begin_guess();

  // Connections refused before their guess was checked (locked, busy, or silent past their
  // limit) come in bursts when a stranger keeps connecting. Notes one; the count of refusals
  // since the last report when this one is to be reported (the first of a burst, or one a
  // minute into a burst that goes on), else nothing. A burst ends after 10 s without a refusal.
  std::optional<std::uint64_t> note_refusal();

private:
  std::expected<void, NetError> check_locked(Clock::steady::time_point now) const;
  // True when this failure started a lockout.
  bool record_failure_locked(Clock::steady::time_point now);

  const std::string code_;
  const Clock& clock_;
  const Clock::steady::time_point expires_at_;
  mutable std::mutex mu_;
  std::optional<Clock::steady::time_point> locked_until_;
  std::uint32_t failures_ = 0;
  std::uint32_t in_flight_ = 0;
  bool used_ = false;
  RefusalBurst refusals_;
};

// A guess on the shown window: with no code shown it is refused as an expired code.
std::expected<PairingWindow::Guess, NetError> begin_pairing_guess(PairingWindow* window);

}  // namespace cv::net
