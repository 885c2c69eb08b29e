#pragma once
// Decisions of the capture thread and its recovery loop that need no GPU: when a re-open makes a
// new device, when a failure is logged, and what the user is told while capture is interrupted.
#include <cstdint>
#include <optional>
#include <string>

namespace cv::video {

inline constexpr std::int64_t kAccessDenied = static_cast<std::int32_t>(0x80070005);

// Attempt n (1, 2, ...) of one recovery loop makes a new device after a requested reset and on
// every tenth attempt.
bool reopen_uses_new_device(std::uint32_t attempt, bool requested_reset);

// The notice while capture stays interrupted.
std::string capture_notice_text(std::int64_t os_code, const std::string& error_display);

// The recovery loop's bookkeeping: one notice per episode after more than 1 s of failures, and
// failure lines at most once per 2 s.
class ReopenEpisode {
public:
  explicit ReopenEpisode(std::uint64_t start_us) : start_us_(start_us) {}
  bool should_log_failure(std::uint64_t now_us);
  // The notice to send after a failure, once per episode.
  std::optional<std::string> notice_after_failure(std::uint64_t now_us, std::int64_t os_code,
                                                  const std::string& error_display);
  bool notice_sent() const { return notice_sent_; }
  // Something else withdrew the notice (secure-desktop pictures went out): should re-opening
  // go on failing, the notice is shown again after more than 1 s from now.
  void notice_withdrawn(std::uint64_t now_us);

private:
  std::uint64_t start_us_;
  std::optional<std::uint64_t> last_log_us_;
  bool notice_sent_ = false;
};

// The capture thread's choice after an acquisition failure: repeated losses of access within
// 5 s of the last re-open after a failure are re-opened without a log line.
bool access_loss_is_silent(bool access_lost, std::uint64_t now_us, std::uint64_t last_reopen_us);

}  // namespace cv::video
