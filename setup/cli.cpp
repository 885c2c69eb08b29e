#include "setup/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <tuple>

#include "setup/version.hpp"

namespace cv::setup {

namespace {

std::string dq(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}
std::string b(bool v) { return v ? "true" : "false"; }
std::string opt(const std::optional<std::string>& s) { return s ? "Some(" + dq(*s) + ")" : "None"; }

std::string form(const Command& c) {
  struct V {
    std::string operator()(const CmdInstall& i) const {
      const auto& a = i.args;
      return "Install(InstallArgs { include_domain: " + b(a.include_domain) + ", no_firewall: " + b(a.no_firewall) +
             ", no_task: " + b(a.no_task) + ", no_sendto: " + b(a.no_sendto) + ", skip_drivers: " + b(a.skip_drivers) +
             ", no_start: " + b(a.no_start) + ", no_service: " + b(a.no_service) +
             ", no_sas_policy: " + b(a.no_sas_policy) + ", task_user: " + opt(a.task_user) + " })";
    }
    std::string operator()(const CmdUninstall& u) const {
      return "Uninstall(UninstallArgs { purge_user_data: " + b(u.args.purge_user_data) + " })";
    }
    std::string operator()(const CmdStatus&) const { return "Status"; }
    std::string operator()(const CmdCheckNetwork&) const { return "CheckNetwork"; }
    std::string operator()(const CmdMakePrivate&) const { return "MakePrivate"; }
    std::string operator()(const CmdDriver& d) const {
      struct D {
        std::string operator()(const DriverInstall& i) const {
          return "Install { inf: " + dq(i.inf) + ", hwid: " + dq(i.hwid) + ", name: " + dq(i.name) + " }";
        }
        std::string operator()(const DriverUninstall& u) const { return "Uninstall { hwid: " + dq(u.hwid) + " }"; }
        std::string operator()(const DriverInspect& i) const { return "Inspect { inf: " + dq(i.inf) + " }"; }
      };
      return "Driver(" + std::visit(D{}, d.cmd) + ")";
    }
    std::string operator()(const CmdService& s) const {
      static constexpr const char* names[] = {"Install", "Uninstall", "Start", "Stop"};
      return "Service(" + std::string(names[static_cast<int>(s.cmd)]) + ")";
    }
  };
  return std::visit(V{}, c);
}

}  // namespace

std::string debug_form(const Cli& cli) {
  return "Cli { install_dir: " + opt(cli.install_dir) + ", quiet: " + b(cli.quiet) + ", dry_run: " + b(cli.dry_run) +
         ", command: " + form(cli.command) + " }";
}

bool needs_elevation(const Cli& cli) {
  if (cli.dry_run) return false;
  if (std::holds_alternative<CmdStatus>(cli.command) || std::holds_alternative<CmdCheckNetwork>(cli.command))
    return false;
  if (const auto* d = std::get_if<CmdDriver>(&cli.command)) return !std::holds_alternative<DriverInspect>(d->cmd);
  return true;
}

ParseOutcome parse_cli(const std::vector<std::string>& args) {
  CLI::App app("Corvane installer helper: firewall rule, scheduled task, SendTo shortcut, driver store and "
               "root-enumerated devices",
               "corvane-setup");
  // A flag takes no value: "--quiet=true" is a usage error, not a spelling of --quiet.
  app.option_defaults()->disable_flag_override();
  app.set_version_flag("-V,--version", "corvane-setup " + std::string(kSetupVersion));
  app.require_subcommand(1);

  std::string install_dir;
  bool quiet = false, dry_run = false;
  // Accepted before and after the command, at every level: each sub-command passes what it
  // does not know up to its parent.
  auto* o_dir = app.add_option("--install-dir", install_dir,
                               "Directory containing corvane-agent.exe (default: the directory of this executable)")
                    ->type_name("PATH");
  app.add_flag("-q,--quiet", quiet, "No prompts, no console chatter (used by the NSIS installer). Errors still go to the log");
  app.add_flag("--dry-run", dry_run, "Print what would be done, change nothing");

  Cli cli;
  InstallArgs ia;
  UninstallArgs ua;
  std::string inf, hwid, name, u_hwid, i_inf;
  std::optional<std::string> task_user_value;
  std::string task_user;

  auto* install = app.add_subcommand("install", "Firewall rule, scheduled task, SendTo shortcut and (optionally) drivers");
  install->add_flag("--include-domain", ia.include_domain,
                    "Also open the Domain firewall profile (default: Private only). The installer always passes it, "
                    "because company LANs are classified as domain networks (plan 7.5)");
  install->add_flag("--no-firewall", ia.no_firewall, "Do not create the firewall rule");
  install->add_flag("--no-task", ia.no_task, "Do not register the scheduled task");
  install->add_flag("--no-sendto", ia.no_sendto, "Do not create the SendTo shortcut");
  install->add_flag("--skip-drivers", ia.skip_drivers, "Do not install the driver packages listed in drivers/drivers.json");
  install->add_flag("--no-start", ia.no_start, "Do not start the agent task after registering it");
  install->add_flag("--no-service", ia.no_service,
                    "Do not register corvane-service.exe (secure desktop, Ctrl+Alt+Del, crash watchdog)");
  install->add_flag("--no-sas-policy", ia.no_sas_policy,
                    "Do not set the `SoftwareSASGeneration` policy (needed for Ctrl+Alt+End, set only if unset)");
  auto* o_user = install->add_option("--task-user", task_user,
                                     "Run the task at logon of this user (DOMAIN\\user) instead of any user")
                     ->type_name("DOMAIN\\USER");

  auto* uninstall = app.add_subcommand(
      "uninstall", "Remove everything `install` created (reads installed.json), restore the lid action");
  uninstall->add_flag("--purge-user-data", ua.purge_user_data,
                      "Also delete %APPDATA% / %LOCALAPPDATA% data (identity, peers, config, logs)");
  auto* status = app.add_subcommand("status", "Print what is installed as JSON (read-only, no elevation needed)");
  auto* check = app.add_subcommand("check-network",
                                   "Report the category (Public/Private/Domain) of the connected networks as JSON");
  auto* make_private = app.add_subcommand(
      "make-private", "Switch the connected Public network(s) to Private (system setting; ask the user first)");

  auto* driver = app.add_subcommand("driver", "Driver store / root-enumerated device management");
  driver->require_subcommand(1);
  auto* d_install = driver->add_subcommand("install", "Stage a driver package and create its root-enumerated device (once)");
  d_install->add_option("--inf", inf, "Path to the .inf file inside the extracted driver package")->type_name("INF")->required();
  d_install->add_option("--hwid", hwid, "Hardware ID of the device to create, e.g. Root\\CorvaneDisplay")
      ->type_name("HWID")
      ->required();
  d_install->add_option("--name", name, "Friendly name used for logging and the device description")
      ->type_name("NAME")
      ->required();
  auto* d_uninstall =
      driver->add_subcommand("uninstall", "Remove the device(s) with this hardware ID and delete the driver package");
  d_uninstall->add_option("--hwid", u_hwid)->type_name("HWID")->required();
  auto* d_inspect = driver->add_subcommand("inspect", "List the hardware IDs declared by an INF (offline, no changes)");
  d_inspect->add_option("--inf", i_inf)->type_name("INF")->required();

  // Each command with sub-commands has a `help` sub-command too: alone it shows that command's
  // help, followed by a sub-command's name that sub-command's.
  constexpr const char* kHelpText = "Print this message or the help of the given subcommand(s)";
  std::vector<std::string> d_help_of, s_help_of;
  auto* d_help = driver->add_subcommand("help", kHelpText);
  d_help->add_option("command", d_help_of)->type_name("COMMAND");

  auto* service = app.add_subcommand("service", "Windows service management for corvane-service.exe (built in M6)");
  service->require_subcommand(1);
  auto* s_install =
      service->add_subcommand("install", "Register the service (skipped with a warning if corvane-service.exe is absent)");
  auto* s_uninstall = service->add_subcommand("uninstall", "Stop and delete the service (no-op if it does not exist)");
  auto* s_start = service->add_subcommand("start", "Start the service");
  auto* s_stop = service->add_subcommand("stop", "Stop the service");
  auto* s_help = service->add_subcommand("help", kHelpText);
  s_help->add_option("command", s_help_of)->type_name("COMMAND");

  for (CLI::App* sub : {install, uninstall, status, check, make_private, driver, d_install, d_uninstall, d_inspect, d_help,
                        service, s_install, s_uninstall, s_start, s_stop, s_help})
    sub->fallthrough();

  // `driver help [COMMAND]`, `service help [COMMAND]`: the help asked for, as --help shows it.
  const auto help_asked = [&](ParseOutcome& out) {
    for (const auto& [help, parent, of] : {std::tuple{d_help, driver, &d_help_of}, std::tuple{s_help, service, &s_help_of}}) {
      const auto picked = parent->get_subcommands();
      if (std::find(picked.begin(), picked.end(), help) == picked.end()) continue;
      // The words were parsed from the back.
      const std::vector<std::string> names(of->rbegin(), of->rend());
      const CLI::App* shown = parent;
      for (const auto& n : names) {
        const CLI::App* next = nullptr;
        for (const CLI::App* sub : shown->get_subcommands({})) {
          if (sub->get_name() == n && sub->get_name() != "help") next = sub;
        }
        if (!next) {
          out.exit_code = 2;
          out.err = "error: unrecognized subcommand '" + n + "'\n";
          return true;
        }
        shown = next;
      }
      out.exit_code = 0;
      // Not help(): that hands over to the sub-command picked, `help` itself.
      out.out = shown->get_formatter()->make_help(shown, shown->get_name(), CLI::AppFormatMode::Normal);
      return true;
    }
    return false;
  };

  ParseOutcome outcome;
  // CLI11 takes "--quiet=true" as the flag itself; a flag that takes no value must refuse one.
  for (const auto& a : args) {
    const auto eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string::npos) continue;
    const std::string name = a.substr(2, eq - 2);
    for (const char* flag : {"quiet", "dry-run", "include-domain", "no-firewall", "no-task", "no-sendto", "skip-drivers",
                             "no-start", "no-service", "no-sas-policy", "purge-user-data", "help", "version"})
      if (name == flag) {
        outcome.exit_code = 2;
        outcome.err = "error: --" + name + ": the flag takes no value\n";
        return outcome;
      }
  }
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // A bare `help` sub-command reaches the parser's own help request.
    if (help_asked(outcome)) return outcome;
    outcome.exit_code = 0;
    // The help of the command the request was written after.
    const CLI::App* shown = &app;
    for (const CLI::App* level = &app;;) {
      const auto subs = level->get_subcommands();
      if (subs.empty()) break;
      level = subs.front();
      shown = level;
    }
    outcome.out = shown->help();
    return outcome;
  } catch (const CLI::CallForAllHelp&) {
    outcome.out = app.help("", CLI::AppFormatMode::All);
    return outcome;
  } catch (const CLI::CallForVersion& e) {
    outcome.out = std::string(e.what()) + "\n";
    return outcome;
  } catch (const CLI::ParseError& e) {
    outcome.exit_code = 2;
    // A missing command or sub-command shows the help of the level that needs one.
    const CLI::App* level = &app;
    while (!level->get_subcommands().empty()) level = level->get_subcommands().front();
    if (dynamic_cast<const CLI::RequiredError*>(&e) && level->get_require_subcommand_min() > 0 &&
        level->get_subcommands().empty())
      outcome.err = level->help();
    outcome.err += "error: " + std::string(e.what()) + "\n";
    return outcome;
  }

  if (help_asked(outcome)) return outcome;

  cli.quiet = quiet;
  cli.dry_run = dry_run;
  if (o_dir->count()) cli.install_dir = install_dir;
  if (install->parsed()) {
    if (o_user->count()) ia.task_user = task_user;
    cli.command = CmdInstall{ia};
  } else if (uninstall->parsed()) {
    cli.command = CmdUninstall{ua};
  } else if (status->parsed()) {
    cli.command = CmdStatus{};
  } else if (check->parsed()) {
    cli.command = CmdCheckNetwork{};
  } else if (make_private->parsed()) {
    cli.command = CmdMakePrivate{};
  } else if (driver->parsed()) {
    if (d_install->parsed()) cli.command = CmdDriver{DriverInstall{inf, hwid, name}};
    else if (d_uninstall->parsed()) cli.command = CmdDriver{DriverUninstall{u_hwid}};
    else cli.command = CmdDriver{DriverInspect{i_inf}};
  } else {
    ServiceCmd c = ServiceCmd::Install;
    if (s_uninstall->parsed()) c = ServiceCmd::Uninstall;
    else if (s_start->parsed()) c = ServiceCmd::Start;
    else if (s_stop->parsed()) c = ServiceCmd::Stop;
    (void)s_install;
    cli.command = CmdService{c};
  }
  outcome.cli = cli;
  return outcome;
}

}  // namespace cv::setup
