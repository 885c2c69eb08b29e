#pragma once
// The setup program's command line: the records a parsed command line becomes, their printable
// form for the log, and the parser.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cv::setup {

struct InstallArgs {
  bool include_domain = false, no_firewall = false, no_task = false, no_sendto = false, skip_drivers = false,
       no_start = false, no_service = false, no_sas_policy = false;
  std::optional<std::string> task_user;
};
struct UninstallArgs {
  bool purge_user_data = false;
};
struct DriverInstall {
  std::string inf, hwid, name;
};
struct DriverUninstall {
  std::string hwid;
};
struct DriverInspect {
  std::string inf;
};
using DriverCmd = std::variant<DriverInstall, DriverUninstall, DriverInspect>;
enum class ServiceCmd { Install, Uninstall, Start, Stop };

struct CmdInstall { InstallArgs args; };
struct CmdUninstall { UninstallArgs args; };
struct CmdStatus {};
struct CmdCheckNetwork {};
struct CmdMakePrivate {};
struct CmdDriver { DriverCmd cmd; };
struct CmdService { ServiceCmd cmd; };
using Command = std::variant<CmdInstall, CmdUninstall, CmdStatus, CmdCheckNetwork, CmdMakePrivate, CmdDriver, CmdService>;

struct Cli {
  std::optional<std::string> install_dir;
  bool quiet = false;
  bool dry_run = false;
  Command command = CmdStatus{};
};

// The printable form, as the "start" debug event carries it.
std::string debug_form(const Cli& cli);

struct ParseOutcome {
  std::optional<Cli> cli;  // none: the program ends with exit_code
  int exit_code = 0;
  std::string out, err;  // what to write to standard output and standard error
};
ParseOutcome parse_cli(const std::vector<std::string>& args);  // without the program name

// Whether the command changes the machine and so needs administrator rights.
bool needs_elevation(const Cli& cli);

}  // namespace cv::setup
