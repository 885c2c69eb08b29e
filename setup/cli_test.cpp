#include "setup/cli.hpp"

#include <gtest/gtest.h>

namespace cv::setup {
namespace {

ParseOutcome parse(std::vector<std::string> args) { return parse_cli(args); }

TEST(SetupCli, RecordsInTheirPrintableForm) {
  const struct {
    std::vector<std::string> args;
    const char* form;
  } cases[] = {
      {{"-q", "service", "start"}, "Cli { install_dir: None, quiet: true, dry_run: false, command: Service(Start) }"},
      {{"install", "-q", "--dry-run", "--include-domain"},
       "Cli { install_dir: None, quiet: true, dry_run: true, command: Install(InstallArgs { include_domain: true, "
       "no_firewall: false, no_task: false, no_sendto: false, skip_drivers: false, no_start: false, no_service: false, "
       "no_sas_policy: false, task_user: None }) }"},
      {{"-q", "--dry-run", "install", "--include-domain"},
       "Cli { install_dir: None, quiet: true, dry_run: true, command: Install(InstallArgs { include_domain: true, "
       "no_firewall: false, no_task: false, no_sendto: false, skip_drivers: false, no_start: false, no_service: false, "
       "no_sas_policy: false, task_user: None }) }"},
      {{"install", "--task-user", "DOM\\user", "--install-dir=C:\\Program Files\\Corvane\\"},
       "Cli { install_dir: Some(\"C:\\\\Program Files\\\\Corvane\\\\\"), quiet: false, dry_run: false, command: "
       "Install(InstallArgs { include_domain: false, no_firewall: false, no_task: false, no_sendto: false, "
       "skip_drivers: false, no_start: false, no_service: false, no_sas_policy: false, task_user: "
       "Some(\"DOM\\\\user\") }) }"},
      {{"driver", "inspect", "--inf", "a.inf", "--dry-run"},
       "Cli { install_dir: None, quiet: false, dry_run: true, command: Driver(Inspect { inf: \"a.inf\" }) }"},
      {{"driver", "install", "--inf", "x.inf", "--hwid=Root\\X", "--name", "Dis \"play\""},
       "Cli { install_dir: None, quiet: false, dry_run: false, command: Driver(Install { inf: \"x.inf\", hwid: "
       "\"Root\\\\X\", name: \"Dis \\\"play\\\"\" }) }"},
      {{"uninstall", "--purge-user-data"},
       "Cli { install_dir: None, quiet: false, dry_run: false, command: Uninstall(UninstallArgs { purge_user_data: true }) }"},
      {{"check-network"}, "Cli { install_dir: None, quiet: false, dry_run: false, command: CheckNetwork }"},
  };
  for (const auto& c : cases) {
    const auto o = parse(c.args);
    ASSERT_TRUE(o.cli) << c.args[0] << ": " << o.err;
    EXPECT_EQ(debug_form(*o.cli), c.form);
  }
}

TEST(SetupCli, UsageErrorsEndWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"driver"},
      {"service"},
      {"driver", "install", "--inf", "x.inf", "--hwid", "h"},
      {"install", "--task-user"},
      {"status", "--purge-user-data"},
      {"--quiet=true", "status"},
      {"install", "--no-task=false"},
      {"frobnicate"},
      {"status", "extra"},
  };
  for (const auto& args : cases) {
    const auto o = parse(args);
    EXPECT_FALSE(o.cli) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(o.exit_code, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_FALSE(o.err.empty());
  }
  EXPECT_NE(parse({}).err.find("Corvane installer helper"), std::string::npos);
  EXPECT_NE(parse({"driver"}).err.find("Driver store / root-enumerated device management"), std::string::npos);
  EXPECT_NE(parse({"driver", "install", "--inf", "x", "--hwid", "h"}).err.find("--name"), std::string::npos);
}

TEST(SetupCli, HelpAndVersionEndWithZero) {
  const auto v = parse({"-V"});
  EXPECT_FALSE(v.cli);
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "corvane-setup 0.2.1\n");
  const auto h = parse({"--help"});
  EXPECT_EQ(h.exit_code, 0);
  for (const char* text : {"Corvane installer helper: firewall rule, scheduled task, SendTo shortcut, driver store and "
                           "root-enumerated devices",
                           "Remove everything `install` created (reads installed.json), restore the lid action",
                           "Windows service management for corvane-service.exe (built in M6)",
                           "No prompts, no console chatter (used by the NSIS installer). Errors still go to the log"})
    EXPECT_NE(h.out.find(text), std::string::npos) << text;
  const auto ih = parse({"install", "--help"});
  EXPECT_EQ(ih.exit_code, 0);
  EXPECT_NE(ih.out.find("Do not set the `SoftwareSASGeneration` policy (needed for Ctrl+Alt+End, set only if unset)"),
            std::string::npos)
      << ih.out;
  EXPECT_NE(ih.out.find("plan 7.5"), std::string::npos);
}

// `help` under the commands with sub-commands: that command's help, or the named sub-command's,
// with exit code 0 and nothing run; an unknown name is a usage error.
TEST(SetupCli, HelpSubCommandsOfDriverAndService) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* shown;  // a text of the help shown, or nullptr for a usage error
  };
  const std::vector<Case> cases = {
      {{"driver", "help"}, 0, "Stage a driver package and create its root-enumerated device (once)"},
      {{"driver", "help", "install"}, 0, "Path to the .inf file inside the extracted driver package"},
      {{"driver", "help", "inspect"}, 0, "List the hardware IDs declared by an INF (offline, no changes)"},
      {{"service", "help"}, 0, "Register the service (skipped with a warning if corvane-service.exe is absent)"},
      {{"service", "help", "stop"}, 0, "Stop the service"},
      {{"--quiet", "service", "help", "start"}, 0, "Start the service"},
      {{"driver", "help", "bogus"}, 2, nullptr},
  };
  for (const auto& c : cases) {
    const auto o = parse(c.args);
    EXPECT_FALSE(o.cli) << c.args[1];
    EXPECT_EQ(o.exit_code, c.code) << c.args.back();
    if (c.shown) {
      EXPECT_NE(o.out.find(c.shown), std::string::npos) << c.args.back() << ": " << o.out;
    } else {
      EXPECT_TRUE(o.out.empty());
      EXPECT_NE(o.err.find("bogus"), std::string::npos) << o.err;
    }
  }
  // The listing of each such command names its help.
  EXPECT_NE(parse({"driver", "--help"}).out.find("help"), std::string::npos);
  EXPECT_NE(parse({"service", "--help"}).out.find("Print this message or the help of the given subcommand(s)"),
            std::string::npos);
}

TEST(SetupCli, WhichCommandsNeedElevation) {
  auto need = [](std::vector<std::string> a) { return needs_elevation(*parse(a).cli); };
  EXPECT_TRUE(need({"install"}));
  EXPECT_TRUE(need({"make-private"}));
  EXPECT_TRUE(need({"service", "stop"}));
  EXPECT_TRUE(need({"driver", "uninstall", "--hwid", "x"}));
  EXPECT_FALSE(need({"install", "--dry-run"}));
  EXPECT_FALSE(need({"status"}));
  EXPECT_FALSE(need({"check-network"}));
  EXPECT_FALSE(need({"driver", "inspect", "--inf", "x"}));
}

}  // namespace
}  // namespace cv::setup

namespace cv::setup {
namespace {
TEST(SetupCli, QuietAfterEveryCommand) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"uninstall", "-q"}, {"uninstall", "--quiet"}, {"status", "-q"}, {"service", "stop", "-q"}, {"install", "-q"}}) {
    const auto o = parse_cli(args);
    ASSERT_TRUE(o.cli) << args[0] << " " << o.err;
    EXPECT_TRUE(o.cli->quiet);
  }
}
}  // namespace
}  // namespace cv::setup
