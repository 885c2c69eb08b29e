#include "display/session.hpp"

#include <utility>
#include <fmt/format.h>

#include "base/atomic_file.hpp"

namespace cv::display {

namespace {
constexpr std::string_view kSessionLog = "corvane_display::session";

using Op = std::function<std::expected<void, PlatformError>()>;
}  // namespace

SessionEnv process_session_env(std::uint32_t own_pid) {
  return {own_pid, [] {
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
          }};
}

std::string_view focus_display_state_name(FocusDisplayState s) {
  switch (s) {
    case FocusDisplayState::Off: return "Off";
    case FocusDisplayState::Preparing: return "Preparing";
    case FocusDisplayState::Streaming: return "Streaming";
    case FocusDisplayState::Stopping: return "Stopping";
  }
  return "?";
}

std::string RecoveryOutcome::debug() const {
  switch (kind) {
    case Kind::NothingToRecover: return "NothingToRecover";
    case Kind::OwnerAlive: return fmt::format("OwnerAlive {{ pid: {} }}", pid);
    case Kind::Recovered: return "Recovered";
  }
  return "?";
}

std::expected<void, PlatformError> retry_focus_step(const std::string& step, std::chrono::milliseconds limit,
                                                    const DisplayStepLimits& limits, const Op& op) {
  const std::uint32_t n = limits.attempts == 0 ? 1 : limits.attempts;
  std::expected<void, PlatformError> last;
  for (std::uint32_t a = 1; a <= n; ++a) {
    last = run_focus_step<void>(step, limit, op);
    if (last) return last;
    CV_LOG_WARN(kSessionLog, "display step failed", "step", step, "attempt", a, "of", n, "error", last.error().display());
    if (a < n && limits.retry_pause.count() > 0) std::this_thread::sleep_for(limits.retry_pause);
  }
  return last;
}

std::expected<void, PlatformError> restore_after_focus(const std::shared_ptr<platform::DisplayControl>& display,
                                                       const SessionPaths& paths, const DisplayStepLimits& limits,
                                                       std::optional<std::string> topology, FocusMarker marker) {
  if (!marker.topology_restored) {
    if (!topology) {
      CV_LOG_WARN(kSessionLog, "no saved topology available; asking the platform for a best-effort restore");
      topology.emplace();
    }
    auto text = std::move(*topology);
    auto restored = retry_focus_step("restore-topology", limits.restore_topology, limits,
                                     [display, text] { return display->restore_topology(text); });
    if (!restored) {
      CV_LOG_ERROR(kSessionLog, "topology restore failed; keeping the focus marker for the next attempt", "error",
                   restored.error().display());
      auto off = run_focus_step<void>("disable-virtual-fallback", limits.disable_virtual,
                                      [display] { return display->disable_virtual_display(); });
      if (off) {
        CV_LOG_WARN(kSessionLog, "virtual display disabled as a fallback; the saved layout is restored later");
      } else {
        CV_LOG_ERROR(kSessionLog, "fallback disabling the virtual display failed as well", "error", off.error().display());
      }
      return restored;
    }
    marker.topology_restored = true;
    if (auto w = write_focus_marker(paths.marker, marker); !w) {
      CV_LOG_WARN(kSessionLog, "cannot update focus marker", "error", w.error().message());
    }
  }
  auto off = retry_focus_step("disable-virtual", limits.disable_virtual, limits,
                              [display] { return display->disable_virtual_display(); });
  if (!off) {
    CV_LOG_ERROR(kSessionLog, "disabling the virtual display failed; keeping the focus marker", "error",
                 off.error().display());
    return off;
  }
  delete_focus_marker(paths);
  return {};
}

std::expected<RecoveryOutcome, PlatformError> recover_dead_session(
    const std::shared_ptr<platform::DisplayControl>& display, const SessionPaths& paths,
    const DisplayStepLimits& limits, const OwnerCheck& owner_alive, std::uint32_t own_pid) {
  std::error_code ec;
  if (!std::filesystem::exists(paths.marker, ec) || ec) return RecoveryOutcome{};
  auto read = read_focus_marker(paths.marker);
  if (read && read->state != "focus") {
    CV_LOG_WARN(kSessionLog, "ignoring focus marker with unknown state", "state", read->state);
    delete_focus_marker(paths);
    return RecoveryOutcome{};
  }
  if (read && read->pid != 0 && owner_alive && owner_alive(read->pid, read->started)) {
    CV_LOG_INFO(kSessionLog, "focus marker owner is still running", "pid", read->pid, "own", own_pid);
    return RecoveryOutcome{RecoveryOutcome::Kind::OwnerAlive, read->pid};
  }
  CV_LOG_WARN(kSessionLog, "recovering the display state of a dead focus session", "marker",
              read ? marker_debug(*read) : std::string("None"));
  FocusMarker marker = read.value_or(FocusMarker{"focus", 0, 0, false});
  auto r = restore_after_focus(display, paths, limits, read_topology_file(paths.topology), marker);
  if (!r) return std::unexpected(r.error());
  return RecoveryOutcome{RecoveryOutcome::Kind::Recovered, 0};
}

std::expected<RecoveryOutcome, PlatformError> recover_display_state(
    const std::filesystem::path& topology, const std::shared_ptr<platform::DisplayControl>& display,
    const DisplayStepLimits& limits, const OwnerCheck& owner_alive, std::uint32_t own_pid) {
  return recover_dead_session(display, session_paths(topology), limits, owner_alive, own_pid);
}

// ---- the session

FocusDisplaySession::FocusDisplaySession(std::filesystem::path topology, DisplayStepLimits limits,
                                         std::shared_ptr<platform::DisplayControl> display, OwnerCheck owner_alive,
                                         SessionEnv env)
    : paths_(session_paths(topology)),
      limits_(limits),
      display_(std::move(display)),
      owner_alive_(std::move(owner_alive)),
      env_(std::move(env)) {
  if (!env_.now_ms) env_.now_ms = process_session_env(env_.pid).now_ms;
}

FocusDisplaySession::~FocusDisplaySession() {
  if (state() == FocusDisplayState::Off) return;
  CV_LOG_WARN(kSessionLog, "focus display session dropped while active; ending it");
  if (auto r = end_focus_session(); !r) {
    CV_LOG_ERROR(kSessionLog, "ending the focus display session on drop failed", "error", r.error().display());
  }
}

FocusDisplayState FocusDisplaySession::state() const {
  std::lock_guard lk(state_mu_);
  return state_;
}

std::expected<std::uint32_t, PlatformError> FocusDisplaySession::start_focus_session(Mode mode,
                                                                                     FocusDisplayOptions options) {
  std::lock_guard op(op_mu_);
  {
    std::lock_guard lk(state_mu_);
    if (state_ != FocusDisplayState::Off) {
      return std::unexpected(PlatformError::other(
          fmt::format("focus display session already active ({})", focus_display_state_name(state_))));
    }
    state_ = FocusDisplayState::Preparing;
  }
  auto r = prepare(mode, options);
  std::lock_guard lk(state_mu_);
  if (r) {
    state_ = FocusDisplayState::Streaming;
    CV_LOG_INFO(kSessionLog, "focus display ready", "screen", *r, "mode", platform::mode_debug(mode));
    return *r;
  }
  state_ = r.error().clean ? FocusDisplayState::Off : FocusDisplayState::Stopping;
  return std::unexpected(std::move(r.error().error));
}

std::expected<std::uint32_t, FocusDisplaySession::Failure> FocusDisplaySession::prepare(
    Mode mode, const FocusDisplayOptions& options) {
  auto clean = [](PlatformError e) { return std::unexpected(Failure{std::move(e), true}); };
  std::error_code ec;
  if (std::filesystem::exists(paths_.marker, ec)) {
    CV_LOG_WARN(kSessionLog, "found an unfinished focus session; recovering it first");
    auto rec = recover_dead_session(display_, paths_, limits_, owner_alive_, env_.pid);
    if (!rec) return clean(rec.error());
    if (rec->kind == RecoveryOutcome::Kind::OwnerAlive) {
      return clean(PlatformError::other(
          fmt::format("another process (pid {}) owns the focus display state", rec->pid)));
    }
  }
  auto display = display_;
  auto saved = run_focus_step<std::string>("save-topology", limits_.save_topology,
                                           [display] { return display->save_topology(); });
  if (!saved) return clean(saved.error());

  FocusMarker marker{"focus", env_.pid, env_.now_ms(), false};
  auto persisted = write_topology_file(paths_.topology, *saved);
  if (persisted) persisted = write_focus_marker(paths_.marker, marker);
  if (!persisted) {
    delete_focus_marker(paths_);
    return clean(PlatformError::other("cannot persist topology for crash recovery: " + persisted.error().message()));
  }
  {
    std::lock_guard lk(held_mu_);
    held_.emplace(*saved, marker);
  }

  auto rollback = [&](PlatformError e) -> std::expected<std::uint32_t, Failure> {
    CV_LOG_ERROR(kSessionLog, "focus display preparation failed; rolling back", "error", e.display());
    auto r = restore_after_focus(display_, paths_, limits_, *saved, marker);
    if (r) {
      std::lock_guard lk(held_mu_);
      held_.reset();
      return std::unexpected(Failure{std::move(e), true});
    }
    return std::unexpected(Failure{
        PlatformError::other(e.display() + "; rollback also failed: " + r.error().display() + " (will retry at next start)"),
        false});
  };

  auto hint = options.render_adapter;
  auto screen = run_focus_step<std::uint32_t>("enable-virtual", limits_.enable_virtual, [display, mode, hint] {
    return display->enable_virtual_display(mode, hint);
  });
  if (!screen) return rollback(screen.error());
  const std::uint32_t id = *screen;
  const bool only = options.disable_internal;
  auto focus = run_focus_step<void>("use-as-only-display", limits_.use_as_only_display,
                                    [display, id, only] { return display->apply_focus_configuration(id, only); });
  if (!focus) return rollback(focus.error());

  if (options.scale_percent) {
    auto scale = display_->set_virtual_scale(id, *options.scale_percent);
    if (scale) {
      CV_LOG_INFO(kSessionLog, "virtual display scale set", "wanted", *options.scale_percent, "now", *scale);
    } else {
      CV_LOG_WARN(kSessionLog, "could not set the virtual display scale", "error", scale.error().display());
    }
  }
  return id;
}

std::expected<void, PlatformError> FocusDisplaySession::end_focus_session() {
  std::lock_guard op(op_mu_);
  {
    std::lock_guard lk(state_mu_);
    if (state_ == FocusDisplayState::Off) return {};
    state_ = FocusDisplayState::Stopping;
  }
  std::optional<std::pair<std::string, FocusMarker>> held;
  {
    std::lock_guard lk(held_mu_);
    held = std::exchange(held_, std::nullopt);
  }
  std::optional<std::string> text = held ? std::optional<std::string>(held->first) : read_topology_file(paths_.topology);
  FocusMarker marker;
  if (auto on_disk = read_focus_marker(paths_.marker)) {
    marker = *on_disk;
  } else if (held) {
    marker = held->second;
  } else {
    marker = FocusMarker{"focus", env_.pid, env_.now_ms(), false};
  }
  auto r = restore_after_focus(display_, paths_, limits_, text, marker);
  if (r) {
    std::lock_guard lk(state_mu_);
    state_ = FocusDisplayState::Off;
    CV_LOG_INFO(kSessionLog, "focus display ended");
    return {};
  }
  if (text) {
    std::lock_guard lk(held_mu_);
    held_.emplace(*text, marker);
  }
  return r;
}

}  // namespace cv::display
