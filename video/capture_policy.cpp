#include "video/capture_policy.hpp"

#include <fmt/format.h>

namespace cv::video {

bool reopen_uses_new_device(std::uint32_t attempt, bool requested_reset) {
  return requested_reset || (attempt != 0 && attempt % 10 == 0);
}

std::string capture_notice_text(std::int64_t os_code, const std::string& error_display) {
  if (os_code == kAccessDenied) return "Der Laptop zeigt gerade den Sperrbildschirm oder eine Sicherheitsabfrage (UAC)";
  return fmt::format("Die Bildschirmaufnahme am Laptop ist unterbrochen ({})", error_display);
}

bool ReopenEpisode::should_log_failure(std::uint64_t now_us) {
  if (last_log_us_ && (now_us < *last_log_us_ ? 0 : now_us - *last_log_us_) <= 2'000'000) return false;
  last_log_us_ = now_us;
  return true;
}

std::optional<std::string> ReopenEpisode::notice_after_failure(std::uint64_t now_us, std::int64_t os_code,
                                                               const std::string& error_display) {
  if (notice_sent_ || now_us < start_us_ || now_us - start_us_ <= 1'000'000) return std::nullopt;
  notice_sent_ = true;
  return capture_notice_text(os_code, error_display);
}

void ReopenEpisode::notice_withdrawn(std::uint64_t now_us) {
  notice_sent_ = false;
  start_us_ = now_us;
}

bool access_loss_is_silent(bool access_lost, std::uint64_t now_us, std::uint64_t last_reopen_us) {
  return access_lost && now_us >= last_reopen_us && now_us - last_reopen_us <= 5'000'000;
}

}  // namespace cv::video
