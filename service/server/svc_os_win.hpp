#pragma once
// The Windows side of the service: the supervisor's system calls (sessions, tokens, process
// creation on a chosen desktop, the agent look-ups), the service's folders, and the text of a
// failed call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "service/server/svc_supervisor.hpp"

namespace cv::service::win {

// The system's message for a Win32 error followed by the HRESULT as " (0x8007xxxx)"; the
// HRESULT alone when the system has no message.
std::string error_text(std::uint32_t error);
std::string last_error_text();

// SeTcbPrivilege, SeAssignPrimaryTokenPrivilege, SeIncreaseQuotaPrivilege; failures only logged.
void enable_launch_privileges();

// %ProgramData%\velmora\Corvane (C:\ProgramData when unset).
std::filesystem::path service_data_dir();
std::filesystem::path logon_profile_identity_path();
std::optional<std::filesystem::path> own_program_path();
// The SID of this process's user.
std::optional<std::string> own_user_sid();

// Owner and links of the service data folder, for files written there as the system account.
std::expected<void, std::string> check_service_folder(const std::filesystem::path& base,
                                                      const std::filesystem::path& folder);
// cable-mic.json and the like: the folder checked, then written in one piece.
std::expected<void, std::string> write_service_file(const std::filesystem::path& path, std::string_view text);

class WinSupervisorOs final : public SupervisorOs {
public:
  // The camera section's name is only ever changed by tests.
  explicit WinSupervisorOs(std::string camera_section);
  WinSupervisorOs();

  std::uint32_t active_console_session() override;
  std::optional<std::string> session_user_name(std::uint32_t session) override;
  std::optional<std::string> session_user_sid(std::uint32_t session) override;
  std::expected<LaunchedAgent, std::string> launch_agent_in_session(std::uint32_t session,
                                                                   const std::filesystem::path& program) override;
  std::expected<LaunchedChild, std::string> launch_on_winlogon(std::uint32_t session,
                                                              const std::filesystem::path& program,
                                                              const std::vector<std::string>& args) override;
  std::optional<std::uint32_t> find_agent_in_session(std::string_view image, std::uint32_t session) override;
  ChildPtr open_process(std::uint32_t pid) override;
  bool mutex_exists(std::string_view name) override;
  bool file_exists(const std::filesystem::path& path) override;
  std::expected<std::filesystem::path, std::string> own_executable() override;
  std::uint32_t own_pid() override;
  std::optional<std::uint32_t> exit_code(ChildHandle& child) override;
  void terminate(ChildHandle& child, std::uint32_t code) override;
  void wait(ChildHandle& child, std::chrono::milliseconds limit) override;
  std::expected<HeldPtr, std::string> hold_camera_section(std::string_view user_sid) override;

private:
  std::string camera_section_;
};

}  // namespace cv::service::win
