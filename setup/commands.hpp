#pragma once
// The setup commands over the machine seam: the step runner, install, uninstall, status and
// the service and driver sub-commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "setup/catalogue.hpp"
#include "setup/cli.hpp"
#include "setup/error.hpp"
#include "setup/system.hpp"

namespace cv::setup {

enum class Level { Trace, Debug, Info, Warn, Error };

// Where the commands write: standard output lines and log events.
class Output {
 public:
  virtual ~Output() = default;
  virtual void stdout_line(const std::string& line) = 0;
  virtual void log(Level level, const std::string& target, const std::string& message) = 0;
};

struct SetupContext {
  std::string install_dir;
  bool dry_run = false;
};

inline constexpr const char* kCommandsTarget = "corvane_setup::commands";

// The step protocol: announcements, failures collected while the sequence goes on.
class Steps {
 public:
  Steps(Output& out, bool dry_run) : out_(out), dry_(dry_run) {}
  void announce(const std::string& label);
  void failed(const std::string& step, const Error& e);
  void failed_text(const std::string& text);
  bool dry() const { return dry_; }
  const std::vector<std::string>& failures() const { return failures_; }
  std::uint32_t report();

 private:
  Output& out_;
  bool dry_;
  std::vector<std::string> failures_;
};

// The Windows tools, each started by its full path in the system folder.
std::string tool_path(SetupSystem& sys, const std::string& exe);
Result<std::string> run_powercfg(SetupSystem& sys, const std::vector<std::string>& args);
Result<ToolOutput> run_reg_exe(SetupSystem& sys, const std::vector<std::string>& args);
Result<std::string> run_netsh(SetupSystem& sys, const std::vector<std::string>& args);
Result<std::string> run_certutil(SetupSystem& sys, const std::vector<std::string>& args);

std::optional<std::string> user_data_dir(SetupSystem& sys);
// Deletes a folder tree but keeps every setup.log; links are removed, never followed.
Status delete_tree(SetupSystem& sys, const std::string& folder);
std::optional<std::string> sendto_dir(SetupSystem& sys);

// Operations of the commands, in the order the sequences use them.
Status create_firewall_rule(SetupSystem& sys, Output& out, const std::string& program, bool include_domain);
Status remove_firewall_rule(SetupSystem& sys);
Status register_task(SetupSystem& sys, Output& out, const std::string& agent, const std::string& dir,
                     const std::optional<std::string>& user);
Result<bool> register_service(SetupSystem& sys, Output& out, const std::string& program);
Result<bool> trust_certificate(SetupSystem& sys, const DriverCert& cert);
Status remove_trusted_certificate(SetupSystem& sys, const std::string& thumbprint);
Result<std::optional<std::uint32_t>> query_sas_policy(SetupSystem& sys);
Result<bool> ensure_sas_policy(SetupSystem& sys, Output& out);
Status remove_sas_policy(SetupSystem& sys);
Status restore_lid_action(SetupSystem& sys, Output& out, Steps& steps, const std::string& backup_path);

Result<std::uint32_t> cmd_install(SetupSystem& sys, Output& out, const SetupContext& ctx, const InstallArgs& args);
Result<std::uint32_t> cmd_uninstall(SetupSystem& sys, Output& out, const SetupContext& ctx, const UninstallArgs& args);
nlohmann::json cmd_status(SetupSystem& sys, const std::string& install_dir);
Result<std::uint32_t> cmd_service(SetupSystem& sys, Output& out, const SetupContext& ctx, ServiceCmd cmd);
Result<std::uint32_t> cmd_driver_inspect(SetupSystem& sys, Output& out, const std::string& inf);

std::string print_json_text(const nlohmann::json& j);

}  // namespace cv::setup
