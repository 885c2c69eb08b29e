#include "platform/clipboard.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/detached_thread.hpp"

namespace cv::platform {

std::expected<ClipBytes, PlatformError> fetch_while_active(const std::shared_ptr<ClipboardDataSource>& source,
                                                           const std::string& mime,
                                                           std::chrono::steady_clock::duration idle_limit,
                                                           std::chrono::milliseconds poll) {
  // Shared with the thread, which may outlive this wait.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<ClipBytes, PlatformError>> value;
  };
  auto out = std::make_shared<Outcome>();
  try {
    start_detached_thread([out, source, mime] {
      std::expected<ClipBytes, PlatformError> r = std::unexpected(PlatformError::other("clipboard provider panicked"));
      try {
        r = source->fetch(mime);
      } catch (...) {
      }
      std::lock_guard lk(out->mu);
      out->value = std::move(r);
      out->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(PlatformError::other(std::string("spawn fetch thread: ") + e.what()));
  }
  auto activity = source->activity();
  auto last_progress = std::chrono::steady_clock::now();
  std::unique_lock lk(out->mu);
  while (!out->value) {
    out->cv.wait_for(lk, poll);
    if (out->value) break;
    const auto now = std::chrono::steady_clock::now();
    if (const auto a = source->activity(); a != activity) {
      activity = a;
      last_progress = now;
    } else if (now - last_progress >= idle_limit) {
      return std::unexpected(PlatformError::other("clipboard provider timed out"));
    }
  }
  return std::move(*out->value);
}

}  // namespace cv::platform
