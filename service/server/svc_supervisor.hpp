#pragma once
// The session supervisor: in passes (at start, after each session change, else a second after
// the previous pass) it follows the console session and its user, keeps the user's agent, the
// logon-screen agent and the secure-desktop helper running with back-off, publishes the helper
// status and the console user's SID, holds the camera section for the console user, and hides the cable microphone while no agent runs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "service/server/svc_state.hpp"

namespace cv::service {

inline constexpr std::string_view kSupervisorTarget = "corvane_service::supervisor";
inline constexpr std::string_view kAgentImage = "corvane-agent.exe";
inline constexpr std::string_view kAgentMutex = "Global\\velmora-corvane-agent";

// An owned process handle; closed when dropped.
class ChildHandle {
public:
  virtual ~ChildHandle() = default;
};
using ChildPtr = std::unique_ptr<ChildHandle>;

// An object the service keeps open for someone else; closed when dropped.
class HeldObject {
public:
  virtual ~HeldObject() = default;
};
using HeldPtr = std::unique_ptr<HeldObject>;

struct LaunchedChild {
  ChildPtr handle;
  std::uint32_t pid = 0;
};
struct LaunchedAgent {
  LaunchedChild child;
  bool elevated = false;
};

// The operating system as the supervisor uses it. Errors are display texts.
class SupervisorOs {
public:
  virtual ~SupervisorOs() = default;
  virtual std::uint32_t active_console_session() = 0;  // 0 or 0xFFFFFFFF: none
  virtual std::optional<std::string> session_user_name(std::uint32_t session) = 0;
  virtual std::optional<std::string> session_user_sid(std::uint32_t session) = 0;
  virtual std::expected<LaunchedAgent, std::string> launch_agent_in_session(std::uint32_t session,
                                                                           const std::filesystem::path& program) = 0;
  virtual std::expected<LaunchedChild, std::string> launch_on_winlogon(std::uint32_t session,
                                                                      const std::filesystem::path& program,
                                                                      const std::vector<std::string>& args) = 0;
  virtual std::optional<std::uint32_t> find_agent_in_session(std::string_view image, std::uint32_t session) = 0;
  virtual ChildPtr open_process(std::uint32_t pid) = 0;  // null when it cannot be opened
  virtual bool mutex_exists(std::string_view name) = 0;
  virtual bool file_exists(const std::filesystem::path& path) = 0;
  virtual std::expected<std::filesystem::path, std::string> own_executable() = 0;
  virtual std::uint32_t own_pid() = 0;
  // The exit code once the process has ended; none while it runs or when it cannot be read.
  virtual std::optional<std::uint32_t> exit_code(ChildHandle& child) = 0;
  virtual void terminate(ChildHandle& child, std::uint32_t code) = 0;
  virtual void wait(ChildHandle& child, std::chrono::milliseconds limit) = 0;
  // Creates the camera section for the user of that SID, who may not be allowed to create a
  // global object, and keeps it while the result is held.
  virtual std::expected<HeldPtr, std::string> hold_camera_section(std::string_view user_sid) = 0;
};

// min(2^min(n-1, 8), 30) seconds, with n-1 taken as 0 for n = 0.
std::chrono::seconds supervisor_backoff(std::uint32_t failures);

// "logon", "lock", ...; "unknown" for a code without a name.
std::string_view session_change_name(std::uint32_t event_type);

struct SupervisorConfig {
  std::filesystem::path install_dir;
  std::filesystem::path logon_profile_identity;  // the supervisor only asks whether it exists
  bool manage_agent = true;
  bool manage_helper = true;
};

class Supervisor {
public:
  Supervisor(SupervisorConfig config, std::shared_ptr<ServiceState> shared, SupervisorOs& os,
             cv::Clock::steady::time_point start);
  ~Supervisor();

  void pass(cv::Clock::steady::time_point now);
  // Stops the helper and the logon-screen agent, publishes the helper as gone, lets go of the
  // camera section and shows the cable microphone again. The user agent keeps running (and
  // keeps the section it has open).
  void stop_sequence();

  // Read by tests.
  bool tracks_agent() const { return agent_.has_value(); }
  bool tracks_helper() const { return helper_.has_value(); }
  bool tracks_logon_agent() const { return logon_.has_value(); }
  bool holds_camera_section() const { return camera_section_ != nullptr; }

private:
  struct Child {
    cv::Clock::steady::time_point started;
    ChildPtr handle;
    std::uint32_t pid = 0;
    std::uint32_t session = 0;              // logon-screen agent and helper
    std::optional<std::string> user;        // helper: the user it was started for
  };
  struct Key {
    std::uint32_t session = 0;
    std::string user;
    bool operator==(const Key&) const = default;
  };
  enum class Presence { Unknown, Present, Absent };

  void stop_logon_agent(std::string_view reason);
  void stop_helper(std::string_view reason);
  void publish_helper();
  void logon_pass(cv::Clock::steady::time_point now);
  void helper_pass(cv::Clock::steady::time_point now);
  void agent_pass(cv::Clock::steady::time_point now);
  void camera_pass();
  static bool allowed(cv::Clock::steady::time_point now, std::optional<cv::Clock::steady::time_point> since,
                      std::uint32_t failures);

  SupervisorConfig config_;
  std::shared_ptr<ServiceState> shared_;
  SupervisorOs& os_;

  std::optional<Key> key_;
  std::optional<std::uint32_t> console_;
  std::optional<Child> helper_, agent_, logon_;
  cv::Clock::steady::time_point agent_seen_at_;
  std::optional<cv::Clock::steady::time_point> agent_last_start_, helper_last_change_, logon_last_change_;
  std::uint32_t agent_failures_ = 0, helper_failures_ = 0, logon_failures_ = 0;
  bool agent_seen_running_ = false, agent_exited_normally_ = false, logon_exited_normally_ = false;
  Presence agent_present_ = Presence::Unknown;
  HeldPtr camera_section_;  // for the user of key_
  bool camera_failure_logged_ = false;
};

// The thread loop: a pass at once, then one after each event or a second after the previous
// pass; Stop or a closed queue ends it with the stop sequence. An exception escaping a pass is
// logged and ends the thread without the stop sequence; `on_died` then tells the service.
void supervisor_thread_main(Supervisor& s, BlockingQueue<ServiceEvent>& events, const cv::Clock& clock,
                            const std::function<void()>& on_died);

// "5s", "1.5s", "250ms", "12µs", "40ns"
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace cv::service
