#pragma once
// The focus display session: the one object on the laptop that changes the display layout for
// focus mode and changes it back. Every display call but the scale runs on a thread of its own
// with a time limit, so a display call that hangs never blocks the agent; what must survive a
// crash is on disk before the display is touched, and recovery finishes what a crash left.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/detached_thread.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "display/state_files.hpp"
#include "platform/display_control.hpp"

namespace cv::display {

using platform::Mode;
using platform::PlatformError;

struct DisplayStepLimits {
  std::chrono::milliseconds save_topology{10'000};
  std::chrono::milliseconds enable_virtual{20'000};
  std::chrono::milliseconds use_as_only_display{15'000};
  std::chrono::milliseconds restore_topology{20'000};
  std::chrono::milliseconds disable_virtual{15'000};
  std::chrono::milliseconds retry_pause{500};
  std::uint32_t attempts = 3;
};

// (pid, started ms since 1970) -> the marker's owner still runs.
using OwnerCheck = std::function<bool(std::uint32_t, std::uint64_t)>;

// What the session asks of the process it runs in; injectable for tests.
struct SessionEnv {
  std::uint32_t pid = 0;
  std::function<std::uint64_t()> now_ms;  // wall clock, ms since 1970
};
SessionEnv process_session_env(std::uint32_t own_pid);

enum class FocusDisplayState : std::uint8_t { Off, Preparing, Streaming, Stopping };
std::string_view focus_display_state_name(FocusDisplayState s);

struct FocusDisplayOptions {
  std::optional<std::string> render_adapter;
  std::optional<std::uint32_t> scale_percent;
  bool disable_internal = false;
};

// Runs `op` on a thread named "cv-display-<step>" and waits for it at most `limit`. A thread
// that times out runs on detached; its late result is logged and dropped.
template <class T>
std::expected<T, PlatformError> run_focus_step(const std::string& step, std::chrono::milliseconds limit,
                                               std::function<std::expected<T, PlatformError>()> op) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<T, PlatformError>> result;
    bool done = false;
    bool abandoned = false;
  };
  auto sh = std::make_shared<Shared>();
  try {
    start_detached_thread([sh, op = std::move(op), step] {
      name_this_thread("cv-display-" + step);
      std::optional<std::expected<T, PlatformError>> r;
      try {
        r.emplace(op());
      } catch (...) {
      }
      std::lock_guard lk(sh->mu);
      if (sh->abandoned) {
        CV_LOG_WARN("corvane_display::session", "late result of a display step dropped", "step", step, "ok",
                    r && r->has_value());
      }
      sh->result = std::move(r);
      sh->done = true;
      sh->cv.notify_all();
    });
  } catch (const std::exception& e) {
    return std::unexpected(PlatformError::other(step + ": cannot spawn worker: " + e.what()));
  }
  std::unique_lock lk(sh->mu);
  if (!sh->cv.wait_for(lk, limit, [&] { return sh->done; })) {
    sh->abandoned = true;
    return std::unexpected(PlatformError::other(step + ": timed out after " + std::to_string(limit.count()) + " ms"));
  }
  if (!sh->result) return std::unexpected(PlatformError::other(step + ": worker panicked"));
  return std::move(*sh->result);
}

// Up to `attempts` runs (0 counts as 1), `retry_pause` apart; the last error when all fail.
std::expected<void, PlatformError> retry_focus_step(const std::string& step, std::chrono::milliseconds limit,
                                                    const DisplayStepLimits& limits,
                                                    const std::function<std::expected<void, PlatformError>()>& op);

// The end sequence: the saved topology back (unless the marker says it is), then the virtual
// monitor off, then both files removed. Shared by the end, a failed start's rollback and recovery.
std::expected<void, PlatformError> restore_after_focus(const std::shared_ptr<platform::DisplayControl>& display,
                                                       const SessionPaths& paths, const DisplayStepLimits& limits,
                                                       std::optional<std::string> topology, FocusMarker marker);

struct RecoveryOutcome {
  enum class Kind { NothingToRecover, OwnerAlive, Recovered };
  Kind kind = Kind::NothingToRecover;
  std::uint32_t pid = 0;  // OwnerAlive
  std::string debug() const;
  bool operator==(const RecoveryOutcome&) const = default;
};

std::expected<RecoveryOutcome, PlatformError> recover_dead_session(
    const std::shared_ptr<platform::DisplayControl>& display, const SessionPaths& paths,
    const DisplayStepLimits& limits, const OwnerCheck& owner_alive, std::uint32_t own_pid);

// The entry the engine runs at start on a blocking thread.
std::expected<RecoveryOutcome, PlatformError> recover_display_state(
    const std::filesystem::path& topology, const std::shared_ptr<platform::DisplayControl>& display,
    const DisplayStepLimits& limits, const OwnerCheck& owner_alive, std::uint32_t own_pid);

class FocusDisplaySession {
public:
  FocusDisplaySession(std::filesystem::path topology, DisplayStepLimits limits,
                      std::shared_ptr<platform::DisplayControl> display, OwnerCheck owner_alive, SessionEnv env);
  ~FocusDisplaySession();
  FocusDisplaySession(const FocusDisplaySession&) = delete;
  FocusDisplaySession& operator=(const FocusDisplaySession&) = delete;

  // Blocking; the virtual monitor's screen id.
  std::expected<std::uint32_t, PlatformError> start_focus_session(Mode mode, FocusDisplayOptions options);
  // Blocking; at once when no session is active; may be called again after a failure.
  std::expected<void, PlatformError> end_focus_session();
  FocusDisplayState state() const;
  const SessionPaths& paths() const { return paths_; }

private:
  struct Prepared {
    std::uint32_t screen = 0;
  };
  struct Failure {
    PlatformError error;
    bool clean = true;
  };
  std::expected<std::uint32_t, Failure> prepare(Mode mode, const FocusDisplayOptions& options);

  SessionPaths paths_;
  DisplayStepLimits limits_;
  std::shared_ptr<platform::DisplayControl> display_;
  OwnerCheck owner_alive_;
  SessionEnv env_;
  std::mutex held_mu_;
  std::optional<std::pair<std::string, FocusMarker>> held_;
  std::mutex op_mu_;
  mutable std::mutex state_mu_;
  FocusDisplayState state_ = FocusDisplayState::Off;
};

}  // namespace cv::display
