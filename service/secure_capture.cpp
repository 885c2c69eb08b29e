#include "service/secure_capture.hpp"

#include <fmt/format.h>

namespace cv::service {

namespace {

constexpr std::uint16_t kNeededVersion = 2;
constexpr auto kConnectTimeout = std::chrono::milliseconds(500);
constexpr auto kPingTimeout = std::chrono::milliseconds(2500);
constexpr auto kStartTimeout = std::chrono::seconds(6);
constexpr auto kPollTimeout = std::chrono::milliseconds(1500);
constexpr auto kStopTimeout = std::chrono::milliseconds(500);

std::string pipe_text(const IoError& e) { return "helper pipe: " + e.display(); }
std::string unexpected_text(const ServiceResponse& r) { return "unexpected helper answer: " + debug_string(r); }

}  // namespace

SecureCapture::SecureCapture(PipeOpener open, std::string pipe) : open_(std::move(open)), pipe_(std::move(pipe)) {}

std::expected<answer::SecureStarted, std::string> SecureCapture::start(std::int32_t x, std::int32_t y, std::uint32_t w,
                                                                       std::uint32_t h) {
  // The new connection is ours alone until it is stored; on any failure it closes here.
  auto conn = open_(pipe_, kConnectTimeout);
  if (!conn) return std::unexpected(pipe_text(conn.error()));

  const auto pong = helper_pipe_request(*conn, request::Ping{}, kPingTimeout);
  if (!pong) return std::unexpected(pipe_text(pong.error()));
  const auto* p = std::get_if<answer::Pong>(&*pong);
  if (!p) return std::unexpected(unexpected_text(*pong));
  if (p->version < kNeededVersion) {
    return std::unexpected(
        fmt::format("helper speaks protocol {}, secure capture needs {}", p->version, kNeededVersion));
  }

  const auto started = helper_pipe_request(*conn, request::SecureStart{x, y, w, h}, kStartTimeout);
  if (!started) return std::unexpected(pipe_text(started.error()));
  if (const auto* s = std::get_if<answer::SecureStarted>(&*started)) {
    std::optional<PipeClient> previous;
    {
      std::lock_guard lk(mu_);
      previous = std::exchange(conn_, std::move(*conn));
    }
    return *s;
  }
  if (const auto* e = std::get_if<answer::Error>(&*started)) return std::unexpected(e->text);
  return std::unexpected(unexpected_text(*started));
}

std::expected<std::optional<answer::SecureFrame>, std::string> SecureCapture::poll_frame(std::uint32_t generation,
                                                                                         std::uint16_t wait_ms) {
  std::lock_guard lk(mu_);
  if (!conn_) return std::unexpected(std::string("secure capture not started"));
  auto r = helper_pipe_request(*conn_, request::SecurePoll{generation, wait_ms}, kPollTimeout);
  if (!r) {
    conn_.reset();
    return std::unexpected(pipe_text(r.error()));
  }
  if (auto* f = std::get_if<answer::SecureFrame>(&*r)) return std::optional<answer::SecureFrame>(std::move(*f));
  if (std::holds_alternative<answer::SecureNoFrame>(*r)) return std::optional<answer::SecureFrame>();
  if (const auto* e = std::get_if<answer::Error>(&*r)) return std::unexpected(e->text);
  return std::unexpected(unexpected_text(*r));
}

void SecureCapture::stop() {
  std::lock_guard lk(mu_);
  if (!conn_) return;
  (void)helper_pipe_request(*conn_, request::SecureStop{}, kStopTimeout);
  conn_.reset();
}

}  // namespace cv::service
