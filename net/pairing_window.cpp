#include "net/pairing_window.hpp"

#include <sodium.h>
#include <fmt/format.h>

#include <cstdlib>

namespace cv::net {
namespace {
const char* kExpired = "Code abgelaufen";
const char* kUsed = "Code bereits verwendet";
}  // namespace

std::optional<std::string> pairing_code_from_draw(std::uint32_t v) {
  const std::uint64_t p = static_cast<std::uint64_t>(v) * 1'000'000u;
  // Accepting low halves below 4096 * 10^6 (0xF4240000) gives every code exactly 4096 draws.
  if (static_cast<std::uint32_t>(p) > 0xF423FFFFu) return std::nullopt;
  return fmt::format("{:06}", static_cast<std::uint32_t>(p >> 32));
}

std::string generate_pairing_code() {
  if (sodium_init() < 0) std::abort();  // no secure random source: no code may be shown
  for (;;) {
    std::uint32_t v;
    randombytes_buf(&v, sizeof v);
    if (auto code = pairing_code_from_draw(v)) return *code;
  }
}

PairingWindow::PairingWindow(std::string code, const Clock& clock)
    : code_(std::move(code)), clock_(clock), expires_at_(clock.now() + kPairingWindowLife) {}

std::expected<void, NetError> PairingWindow::check_locked(Clock::steady::time_point now) const {
  if (used_) return std::unexpected(NetError::pairing(kUsed));
  if (locked_until_ && now < *locked_until_) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(*locked_until_ - now).count();
    return std::unexpected(NetError::locked(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(left))));
  }
  return {};
}

std::expected<void, NetError> PairingWindow::check() const {
  const auto now = clock_.now();
  if (now >= expires_at_) return std::unexpected(NetError::pairing(kExpired));
  std::lock_guard lk(mu_);
  return check_locked(now);
}

std::uint64_t PairingWindow::seconds_left() const {
  const auto now = clock_.now();
  if (now >= expires_at_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(expires_at_ - now).count());
}

bool PairingWindow::record_failure_locked(Clock::steady::time_point now) {
  if (++failures_ < kPairingStrikes) return false;
  failures_ = 0;
  locked_until_ = now + kPairingLockout;
  return true;
}

void PairingWindow::record_failure() {
  const auto now = clock_.now();
  std::lock_guard lk(mu_);
  record_failure_locked(now);
}

void PairingWindow::mark_used() {
  std::lock_guard lk(mu_);
  used_ = true;
}

bool PairingWindow::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

std::expected<PairingWindow::Guess, NetError> PairingWindow::begin_guess() {
  const auto now = clock_.now();
  if (now >= expires_at_) return std::unexpected(NetError::pairing(kExpired));
  std::lock_guard lk(mu_);
  if (auto ok = check_locked(now); !ok) return std::unexpected(ok.error());
  if (failures_ + in_flight_ >= kPairingStrikes) return std::unexpected(NetError::pairing(std::string(kReasonGuessesInFlight)));
  ++in_flight_;
  return Guess(this);
}

void PairingWindow::Guess::release() {
  if (!window_) return;
  std::lock_guard lk(window_->mu_);
  --window_->in_flight_;
  window_ = nullptr;
}

bool PairingWindow::Guess::failed() {
  if (!window_) return false;
  const auto now = window_->clock_.now();
  std::lock_guard lk(window_->mu_);
  --window_->in_flight_;
  const bool locked = window_->record_failure_locked(now);
  window_ = nullptr;
  return locked;
}

void PairingWindow::Guess::succeeded() {
  if (!window_) return;
  std::lock_guard lk(window_->mu_);
  --window_->in_flight_;
  window_->used_ = true;
  window_ = nullptr;
}

std::optional<std::uint64_t> PairingWindow::note_refusal() {
  const auto now = clock_.now();
  std::lock_guard lk(mu_);
  return refusals_.note(now);
}

std::expected<PairingWindow::Guess, NetError> begin_pairing_guess(PairingWindow* window) {
  if (!window) return std::unexpected(NetError::pairing(kExpired));
  return window->begin_guess();
}

}  // namespace cv::net
