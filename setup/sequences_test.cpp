// install, uninstall and status on a machine in memory: dry-run goldens, failures and their
// summary, a reinstall over an installation, and what uninstall may delete.
#include <gtest/gtest.h>

#include <algorithm>

#include "setup/commands.hpp"
#include "setup/fake_system_for_test.hpp"
#include "setup/manifest.hpp"

namespace cv::setup {
namespace {

using testing::FakeSystem;
using testing::RecordingOutput;

const std::string kDir = "C:\\Program Files\\Corvane";
const std::string kSendTo = "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\SendTo";
const std::string kLink = kSendTo + "\\Corvane \xE2\x80\x93 Laptop senden.lnk";
const std::string kThumb = "0123456789abcdef0123456789abcdef01234567";

void install_files(FakeSystem& sys) {
  sys.files[FakeSystem::key(kDir + "\\corvane-agent.exe")] = "MZ";
  sys.files[FakeSystem::key(kDir + "\\corvane-service.exe")] = "MZ";
  sys.files[FakeSystem::key(kDir + "\\drivers\\display.inf")] = "[Version]\nClass=Display\n";
  sys.files[FakeSystem::key(kDir + "\\drivers\\settings.xml")] = "<x/>";
  sys.files[FakeSystem::key(kDir + "\\drivers\\pub.cer")] = "CERT";
  sys.cert_files_sha1[FakeSystem::key(kDir + "\\drivers\\pub.cer")] = kThumb;
  sys.files[FakeSystem::key(kDir + "\\drivers/drivers.json")] = R"([
    {"name": "Corvane Display", "inf": "drivers\\display.inf", "hwid": "Root\\CorvaneDisplay",
     "files": [{"from": "drivers\\settings.xml", "to": "C:\\ProgramData\\Corvane Display\\settings.xml"}],
     "trust_certificate": {"file": "drivers\\pub.cer", "sha1": "01 23 45 67 89 AB CD EF 01 23 45 67 89 AB CD EF 01 23 45 67"}}
  ])";
}

SetupContext ctx(bool dry = false) { return {kDir, dry}; }

Manifest manifest_of(FakeSystem& sys) {
  auto m = parse_manifest(sys.files.at(FakeSystem::key(kDir + "\\installed.json")));
  EXPECT_TRUE(m) << m.error().render();
  return *m;
}

TEST(SetupInstall, DryRunPrintsEveryStepAndChangesNothing) {
  FakeSystem sys;
  install_files(sys);
  RecordingOutput out;
  auto files_before = sys.files;
  auto r = cmd_install(sys, out, ctx(true), InstallArgs{.include_domain = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  const std::vector<std::string> golden = {
      "[dry-run] install dir: C:\\Program Files\\Corvane",
      "[dry-run] create firewall rule Corvane (UDP 47820 + mDNS): inbound UDP 47820,5353, Private+Domain profile, "
      "program C:\\Program Files\\Corvane\\corvane-agent.exe",
      "[dry-run] register scheduled task Corvane Agent: at logon of any user, highest privileges, runs C:\\Program "
      "Files\\Corvane\\corvane-agent.exe",
      "[dry-run] create SendTo shortcut " + kLink + " -> C:\\Program Files\\Corvane\\corvane-agent.exe send",
      "[dry-run] install driver \"Corvane Display\": C:\\Program Files\\Corvane\\drivers\\display.inf (hwid "
      "Root\\CorvaneDisplay)",
      "[dry-run] trust publisher certificate C:\\Program Files\\Corvane\\drivers\\pub.cer (SHA-1 01 23 45 67 89 AB CD EF "
      "01 23 45 67 89 AB CD EF 01 23 45 67) for driver \"Corvane Display\"",
      "[dry-run]   copy C:\\Program Files\\Corvane\\drivers\\settings.xml -> C:\\ProgramData\\Corvane Display\\settings.xml",
      "[dry-run]   Corvane Display: device will be created",
      "[dry-run] register service CorvaneService -> C:\\Program Files\\Corvane\\corvane-service.exe (skipped if absent)",
      "[dry-run] set policy SoftwareSASGeneration=1 if not configured (Ctrl+Alt+End support)",
      "[dry-run] write C:\\Program Files\\Corvane\\installed.json",
      "[dry-run] start task Corvane Agent now",
  };
  EXPECT_EQ(out.out, golden);
  EXPECT_EQ(sys.files, files_before);
  EXPECT_FALSE(sys.firewall_rule || sys.task || sys.service);
  for (const auto& a : sys.actions) EXPECT_FALSE(a.starts_with("run ")) << a;
}

TEST(SetupInstall, FreshInstallRecordsEverythingAndUsesSystemTools) {
  FakeSystem sys;
  install_files(sys);
  RecordingOutput out;
  auto r = cmd_install(sys, out, ctx(), InstallArgs{});
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, 0u) << ::testing::PrintToString(out.lines);
  const Manifest m = manifest_of(sys);
  EXPECT_EQ(m.firewall_rule, "Corvane (UDP 47820 + mDNS)");
  EXPECT_EQ(m.scheduled_task, "Corvane Agent");
  EXPECT_EQ(m.send_to_shortcut, kLink);
  EXPECT_EQ(m.service, "CorvaneService");
  EXPECT_TRUE(m.sas_policy);
  EXPECT_EQ(m.trusted_certs, std::vector<std::string>{kThumb});
  ASSERT_EQ(m.drivers.size(), 1u);
  EXPECT_EQ(m.drivers[0].files, std::vector<std::string>{"C:\\ProgramData\\Corvane Display\\settings.xml"});
  EXPECT_EQ(m.installed_at_unix, 1765000000u);
  EXPECT_EQ(sys.service->binary_path, "\"" + kDir + "\\corvane-service.exe\"");
  EXPECT_EQ(sys.service->state, ServiceState::Running);
  // The service comes back after its supervisor dies.
  EXPECT_TRUE(sys.service_restart_actions);
  EXPECT_EQ(sys.sas_value, 1u);
  // Every tool by its full path in the system folder, never by a bare name.
  int tools = 0;
  for (const auto& a : sys.actions)
    if (a.starts_with("run ")) {
      ++tools;
      EXPECT_TRUE(a.starts_with("run C:\\Windows\\System32\\")) << a;
    }
  EXPECT_GT(tools, 3);
  EXPECT_EQ(sys.actions.back(), "start task");
}

TEST(SetupInstall, SecondInstallKeepsEverythingSingle) {
  FakeSystem sys;
  install_files(sys);
  RecordingOutput out;
  ASSERT_EQ(*cmd_install(sys, out, ctx(), InstallArgs{}), 0u);
  const std::string first = sys.files.at(FakeSystem::key(kDir + "\\installed.json"));
  sys.actions.clear();
  RecordingOutput again;
  ASSERT_EQ(*cmd_install(sys, again, ctx(), InstallArgs{}), 0u);
  EXPECT_EQ(sys.files.at(FakeSystem::key(kDir + "\\installed.json")), first);
  EXPECT_EQ(sys.firewall_rules, 1);
  EXPECT_EQ(sys.devices.size(), 1u);
  EXPECT_TRUE(again.logged("service CorvaneService already registered"));
  EXPECT_TRUE(again.logged("SoftwareSASGeneration is configured already, leaving it alone"));
  EXPECT_TRUE(again.logged("driver Corvane Display: created=false, existed=true, reboot_required=false"));
  for (const auto& a : sys.actions) EXPECT_FALSE(a.starts_with("create service") || a.starts_with("change service")) << a;
}

TEST(SetupInstall, ServiceRegisteredForAnotherFolderIsPointedHere) {
  FakeSystem sys;
  install_files(sys);
  sys.service = ServiceInfo{"\"D:\\Old\\corvane-service.exe\"", ServiceState::Stopped};
  RecordingOutput out;
  ASSERT_EQ(*cmd_install(sys, out, ctx(), InstallArgs{}), 0u);
  EXPECT_EQ(sys.service->binary_path, "\"" + kDir + "\\corvane-service.exe\"");
  EXPECT_TRUE(sys.service_restart_actions);
  EXPECT_NE(std::find(sys.actions.begin(), sys.actions.end(),
                      "change service CorvaneService \"" + kDir + "\\corvane-service.exe\""),
            sys.actions.end());
}

TEST(SetupInstall, UserWritableFolderFailsTheServiceAndTaskSteps) {
  FakeSystem sys;
  install_files(sys);
  sys.acls[FakeSystem::key(kDir)] = {{"S-1-5-18", 0x1F01FF, false}, {"S-1-5-11", 0x1301BF, false}};
  RecordingOutput out;
  auto r = cmd_install(sys, out, ctx(), InstallArgs{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_FALSE(sys.service);
  EXPECT_FALSE(sys.task);
  EXPECT_TRUE(out.logged("2 step(s) failed:"));
  EXPECT_TRUE(out.logged("  - scheduled task: C:\\Program Files\\Corvane can be changed by non-administrators"));
  EXPECT_TRUE(out.logged("  - service: C:\\Program Files\\Corvane can be changed by non-administrators"));
  // The steps that succeeded are recorded; the failed ones are not, and the task is not started.
  const Manifest m = manifest_of(sys);
  EXPECT_TRUE(m.firewall_rule);
  EXPECT_FALSE(m.scheduled_task);
  EXPECT_FALSE(m.service);
  EXPECT_EQ(std::count(sys.actions.begin(), sys.actions.end(), "start task"), 0);
}

TEST(SetupInstall, FailedStepsAreSummedUpAndTheRestStillRuns) {
  FakeSystem sys;
  install_files(sys);
  sys.com_firewall_fails = true;
  sys.tool_scripts["netsh.exe"] = [](const std::vector<std::string>& a) {
    return a[2] == "add" ? ToolOutput{1, "The requested operation requires elevation.\r\n", ""} : ToolOutput{0, "", ""};
  };
  sys.fail_tools.insert("reg.exe");
  RecordingOutput out;
  auto r = cmd_install(sys, out, ctx(), InstallArgs{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_TRUE(out.logged("WARN firewall via COM failed (CoCreateInstance(NetFwPolicy2): Class not registered (0x80040154)); "
                         "falling back to netsh"));
  EXPECT_TRUE(out.logged("ERROR 2 step(s) failed:"));
  EXPECT_TRUE(out.logged("ERROR   - firewall rule: netsh advfirewall firewall add rule name=Corvane (UDP 47820 + mDNS) "
                         "dir=in action=allow protocol=UDP localport=47820,5353 profile=private remoteip=LocalSubnet "
                         "program=C:\\Program Files\\Corvane\\corvane-agent.exe enable=yes failed (exit code: 1): The "
                         "requested operation requires elevation."));
  EXPECT_TRUE(out.logged("ERROR   - SAS policy: running reg.exe: The system cannot find the file specified."));
  const Manifest m = manifest_of(sys);
  EXPECT_FALSE(m.firewall_rule);
  EXPECT_FALSE(m.sas_policy);
  EXPECT_EQ(m.scheduled_task, "Corvane Agent");
  EXPECT_EQ(m.service, "CorvaneService");
}

TEST(SetupInstall, CorruptManifestStopsBeforeAnyStep) {
  FakeSystem sys;
  install_files(sys);
  sys.files[FakeSystem::key(kDir + "\\installed.json")] = "{\"schema\": 1,";
  for (bool dry : {false, true}) {
    RecordingOutput out;
    auto r = cmd_install(sys, out, ctx(dry), InstallArgs{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().render().starts_with("parsing C:\\Program Files\\Corvane\\installed.json: ")) << r.error().render();
    EXPECT_LE(out.out.size(), 1u);  // at most the folder line
  }
  RecordingOutput out;
  auto u = cmd_uninstall(sys, out, ctx(), UninstallArgs{});
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().render().starts_with("parsing C:\\Program Files\\Corvane\\installed.json: "));
  EXPECT_TRUE(sys.actions.empty()) << ::testing::PrintToString(sys.actions);
  // status shows it as the manifest's error.
  const auto doc = cmd_status(sys, kDir);
  EXPECT_TRUE(doc["manifest"]["present"].is_null());
  EXPECT_TRUE(doc["manifest"]["error"].get<std::string>().starts_with("parsing C:\\Program Files\\Corvane\\installed.json"));
}

TEST(SetupInstall, TaskFallsBackToSchtasksWithAUtf16File) {
  FakeSystem sys;
  install_files(sys);
  sys.com_task_fails = true;
  std::string xml_bytes;
  sys.tool_scripts["schtasks.exe"] = [&](const std::vector<std::string>& a) {
    xml_bytes = sys.files.at(FakeSystem::key(a.back()));
    return ToolOutput{0, "SUCCESS", ""};
  };
  RecordingOutput out;
  ASSERT_EQ(*cmd_install(sys, out, ctx(), InstallArgs{.no_start = true}), 0u);
  EXPECT_TRUE(xml_bytes.starts_with("\xFF\xFE<\0?\0x\0m\0l\0"));
  EXPECT_FALSE(sys.is_file("C:\\Users\\u\\AppData\\Local\\Temp\\corvane-task-4242.xml"));
  EXPECT_NE(std::find(sys.actions.begin(), sys.actions.end(),
                      "run C:\\Windows\\System32\\schtasks.exe /create /f /tn Corvane Agent /xml "
                      "C:\\Users\\u\\AppData\\Local\\Temp\\corvane-task-4242.xml"),
            sys.actions.end());
}

TEST(SetupInstall, AdministratorsPolicyValueSurvivesInstallAndUninstall) {
  FakeSystem sys;
  install_files(sys);
  sys.sas_value = 0;
  RecordingOutput out;
  ASSERT_EQ(*cmd_install(sys, out, ctx(), InstallArgs{}), 0u);
  EXPECT_FALSE(manifest_of(sys).sas_policy);
  ASSERT_EQ(*cmd_uninstall(sys, out, ctx(), UninstallArgs{}), 0u);
  EXPECT_EQ(sys.sas_value, 0u);
}

TEST(SetupUninstall, RemovesWhatInstallMadeAndOnlyThat) {
  FakeSystem sys;
  install_files(sys);
  RecordingOutput out;
  ASSERT_EQ(*cmd_install(sys, out, ctx(), InstallArgs{}), 0u);
  // An edited manifest that names files outside what the catalogue copies.
  Manifest m = manifest_of(sys);
  m.drivers[0].files.push_back("C:\\Windows\\System32\\config\\SAM");
  m.send_to_shortcut = "C:\\Users\\u\\Documents\\thesis.docx";
  ASSERT_TRUE(write_manifest(sys, m, kDir));
  sys.files[FakeSystem::key("C:\\Windows\\System32\\config\\SAM")] = "keep";
  sys.files[FakeSystem::key("C:\\Users\\u\\Documents\\thesis.docx")] = "keep";
  sys.files[FakeSystem::key("C:\\ProgramData\\velmora\\Corvane\\logon\\config.toml")] = "x";
  sys.files[FakeSystem::key("C:\\ProgramData\\velmora\\Corvane\\logon\\logs\\setup.log")] = "log";
  sys.actions.clear();

  RecordingOutput un;
  auto r = cmd_uninstall(sys, un, ctx(), UninstallArgs{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u) << ::testing::PrintToString(un.lines);
  EXPECT_FALSE(sys.service || sys.task || sys.firewall_rule);
  EXPECT_TRUE(sys.devices.empty());
  EXPECT_TRUE(sys.trusted.empty());
  EXPECT_FALSE(sys.sas_value);
  EXPECT_FALSE(sys.is_file(kLink));
  EXPECT_FALSE(sys.is_file("C:\\ProgramData\\Corvane Display\\settings.xml"));
  EXPECT_TRUE(sys.is_file("C:\\Windows\\System32\\config\\SAM"));
  EXPECT_TRUE(sys.is_file("C:\\Users\\u\\Documents\\thesis.docx"));
  EXPECT_FALSE(sys.is_file("C:\\ProgramData\\velmora\\Corvane\\logon\\config.toml"));
  EXPECT_TRUE(sys.is_file("C:\\ProgramData\\velmora\\Corvane\\logon\\logs\\setup.log"));
  EXPECT_FALSE(sys.is_file(kDir + "\\installed.json"));
  EXPECT_TRUE(un.logged("run C:\\Program Files\\Corvane\\corvane-agent.exe --unregister-camera") ||
              std::find(sys.actions.begin(), sys.actions.end(),
                        "run C:\\Program Files\\Corvane\\corvane-agent.exe --unregister-camera") != sys.actions.end());
}

TEST(SetupUninstall, DryRunGoldenAndAFailedStepKeepsTheManifest) {
  FakeSystem sys;
  install_files(sys);
  RecordingOutput out;
  ASSERT_EQ(*cmd_install(sys, out, ctx(), InstallArgs{}), 0u);
  sys.files[FakeSystem::key("C:\\Users\\u\\AppData\\Local\\velmora\\Corvane\\lid-backup.json")] =
      "{\"scheme\":\"{381B4222-F694-41F0-9685-FF5BB260DF2E}\",\"ac\":1,\"dc\":1}\n";
  RecordingOutput dry;
  ASSERT_EQ(*cmd_uninstall(sys, dry, ctx(true), UninstallArgs{}), 0u);
  const std::vector<std::string> golden = {
      "[dry-run] stop and delete service CorvaneService (if registered)",
      "[dry-run] delete scheduled task Corvane Agent",
      "[dry-run] delete firewall rule Corvane (UDP 47820 + mDNS)",
      "[dry-run] remove the virtual camera \"Corvane Kamera\" (if registered)",
      "[dry-run] delete SendTo shortcut " + kLink,
      "[dry-run] remove driver \"Corvane Display\" (hwid Root\\CorvaneDisplay) and its devices",
      "[dry-run]   1 device(s), 1 package(s) found",
      "[dry-run] delete driver config file C:\\ProgramData\\Corvane Display\\settings.xml",
      "[dry-run] remove trusted publisher certificate " + kThumb,
      "[dry-run] remove policy SoftwareSASGeneration (created by the installer)",
      "[dry-run] powercfg /setacvalueindex 381B4222-F694-41F0-9685-FF5BB260DF2E SUB_BUTTONS LIDACTION 1",
      "[dry-run] powercfg /setdcvalueindex 381B4222-F694-41F0-9685-FF5BB260DF2E SUB_BUTTONS LIDACTION 1",
      "[dry-run] delete C:\\Users\\u\\AppData\\Local\\velmora\\Corvane\\lid-backup.json",
      "[dry-run] delete logon-screen profile C:\\ProgramData\\velmora\\Corvane\\logon",
      "[dry-run] delete C:\\Program Files\\Corvane\\installed.json",
  };
  EXPECT_EQ(dry.out, golden);
  EXPECT_TRUE(sys.service && sys.task);

  sys.task_delete_fails = true;
  sys.tool_scripts["corvane-agent.exe"] = [](const std::vector<std::string>&) {
    return ToolOutput{1, "", "virtual camera: Access is denied.\r\n"};
  };
  RecordingOutput un;
  auto r = cmd_uninstall(sys, un, ctx(), UninstallArgs{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_TRUE(un.logged("ERROR   - scheduled task: ITaskFolder::DeleteTask: Access is denied. (0x80070005)"));
  EXPECT_TRUE(un.logged("ERROR   - virtual camera: virtual camera: Access is denied."));
  EXPECT_TRUE(sys.is_file(kDir + "\\installed.json"));
  EXPECT_FALSE(sys.service);
  EXPECT_TRUE(un.logged("lid action restored (ac=1, dc=1)"));
}

TEST(SetupUninstall, NothingInstalledIsASuccess) {
  FakeSystem sys;
  RecordingOutput out;
  auto r = cmd_uninstall(sys, out, ctx(), UninstallArgs{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(out.logged("no installed.json in C:\\Program Files\\Corvane; removing by well-known names"));
  for (const auto& a : sys.actions) EXPECT_FALSE(a.find("reg.exe") != std::string::npos) << a;
}

TEST(SetupLidRestore, ActiveSchemeIsAppliedAgainAndABadBackupStays) {
  FakeSystem sys;
  const std::string backup = "C:\\Users\\u\\AppData\\Local\\velmora\\Corvane\\lid-backup.json";
  sys.tool_scripts["powercfg.exe"] = [](const std::vector<std::string>& a) {
    if (a[0] == "/getactivescheme")
      return ToolOutput{0, "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n", ""};
    return ToolOutput{0, "", ""};
  };
  sys.files[FakeSystem::key(backup)] = "{\"scheme\":\"{381B4222-F694-41F0-9685-FF5BB260DF2E}\",\"ac\":1,\"dc\":2}\n";
  RecordingOutput out;
  Steps steps(out, false);
  ASSERT_TRUE(restore_lid_action(sys, out, steps, backup));
  std::vector<std::string> runs;
  for (const auto& a : sys.actions)
    if (a.starts_with("run ")) runs.push_back(a.substr(4));
  EXPECT_EQ(runs, (std::vector<std::string>{
                      "C:\\Windows\\System32\\powercfg.exe /setacvalueindex 381B4222-F694-41F0-9685-FF5BB260DF2E SUB_BUTTONS LIDACTION 1",
                      "C:\\Windows\\System32\\powercfg.exe /setdcvalueindex 381B4222-F694-41F0-9685-FF5BB260DF2E SUB_BUTTONS LIDACTION 2",
                      "C:\\Windows\\System32\\powercfg.exe /getactivescheme",
                      "C:\\Windows\\System32\\powercfg.exe /setactive 381B4222-F694-41F0-9685-FF5BB260DF2E"}));
  EXPECT_FALSE(sys.is_file(backup));

  sys.files[FakeSystem::key(backup)] = "{\"ac\":4,\"dc\":1}";
  sys.actions.clear();
  auto bad = restore_lid_action(sys, out, steps, backup);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render(), "parsing " + backup + ": lid action out of range (ac=4, dc=1)");
  EXPECT_TRUE(sys.is_file(backup));
  EXPECT_TRUE(sys.actions.empty());

  sys.files[FakeSystem::key(backup)] = "{\"ac\":1,\"dc\":1}";
  sys.tool_scripts["powercfg.exe"] = [](const std::vector<std::string>&) {
    return ToolOutput{0xC0000005u, "", "  boom \r\n"};
  };
  auto broken = restore_lid_action(sys, out, steps, backup);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().render(),
            "powercfg /setacvalueindex SCHEME_CURRENT SUB_BUTTONS LIDACTION 1 failed (exit code: 0xc0000005): boom");
  EXPECT_TRUE(sys.is_file(backup));
}

TEST(SetupTrust, MismatchAndAlreadyTrusted) {
  FakeSystem sys;
  install_files(sys);
  const std::string cer = kDir + "\\drivers\\pub.cer";
  auto wrong = trust_certificate(sys, {cer, "ffff"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().render(), "certificate " + cer + " has thumbprint " + kThumb + ", expected ffff; not importing it");
  EXPECT_TRUE(sys.trusted.empty());
  sys.trusted.insert(kThumb);
  auto again = trust_certificate(sys, {cer, kThumb});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  sys.fail_tools.insert("certutil.exe");
  auto missing = trust_certificate(sys, {cer, kThumb});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().render().starts_with("running certutil.exe: "));
}

TEST(SetupStatus, ReportsEachItem) {
  FakeSystem sys;
  install_files(sys);
  sys.environment.erase("APPDATA");
  auto before = cmd_status(sys, kDir);
  EXPECT_EQ(before["manifest"], (nlohmann::json{{"present", false}}));
  EXPECT_EQ(before["service"], (nlohmann::json{{"present", false}}));
  EXPECT_EQ(before["send_to_shortcut"], (nlohmann::json{{"path", nullptr}, {"present", nullptr}}));
  EXPECT_EQ(before["drivers"][0]["present"], false);
  EXPECT_EQ(before["lid_backup_present"], false);
  RecordingOutput out;
  ASSERT_EQ(*cmd_install(sys, out, ctx(), InstallArgs{}), 0u);
  sys.service->state = ServiceState::StartPending;
  const std::string text = print_json_text(cmd_status(sys, kDir));
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["service"], (nlohmann::json{{"present", true}, {"running", true}}));
  EXPECT_EQ(doc["manifest"]["installed_at_unix"], 1765000000);
  EXPECT_EQ(doc["drivers"].size(), 1u);
  EXPECT_EQ(doc["drivers"][0]["present"], true);
  EXPECT_EQ(doc["files"], (nlohmann::json{{"agent", true}, {"service", true}, {"setup", false}}));
  EXPECT_TRUE(text.starts_with("{\n  \"drivers\": ["));
}

}  // namespace
}  // namespace cv::setup

namespace cv::setup {
namespace {

TEST(SetupDeleteTree, KeepsSetupLogAndNeverFollowsALink) {
  testing::FakeSystem sys;
  const std::string top = "C:\\Users\\u\\AppData\\Local\\velmora\\Corvane";
  for (const char* f : {"\\config.toml", "\\logs\\setup.log", "\\logs\\agent.log.2026-12-01", "\\peers\\a\\b.bin"})
    sys.files[testing::FakeSystem::key(top + f)] = "x";
  sys.dirs.insert(testing::FakeSystem::key(top));
  sys.dirs.insert(testing::FakeSystem::key(top + "\\logs"));
  sys.dirs.insert(testing::FakeSystem::key(top + "\\empty"));
  // A junction to a folder outside: only the link goes.
  sys.links[testing::FakeSystem::key(top + "\\docs")] = "C:\\Users\\u\\Documents";
  sys.files[testing::FakeSystem::key("C:\\Users\\u\\Documents\\thesis.docx")] = "keep";
  ASSERT_TRUE(delete_tree(sys, top));
  EXPECT_TRUE(sys.is_file(top + "\\logs\\setup.log"));
  EXPECT_FALSE(sys.is_file(top + "\\config.toml"));
  EXPECT_FALSE(sys.is_file(top + "\\logs\\agent.log.2026-12-01"));
  EXPECT_FALSE(sys.is_file(top + "\\peers\\a\\b.bin"));
  EXPECT_TRUE(sys.links.empty());
  EXPECT_TRUE(sys.is_file("C:\\Users\\u\\Documents\\thesis.docx"));
  EXPECT_TRUE(sys.dirs.contains(testing::FakeSystem::key(top + "\\logs")));
  EXPECT_TRUE(sys.dirs.contains(testing::FakeSystem::key(top)));
  EXPECT_FALSE(sys.dirs.contains(testing::FakeSystem::key(top + "\\empty")));
  EXPECT_TRUE(delete_tree(sys, "C:\\nowhere"));
}

// A folder listed as a folder but made a link before it is entered: the link goes, what it
// points to stays.
TEST(SetupDeleteTree, AFolderSwappedForALinkAfterTheListingIsNotEntered) {
  testing::FakeSystem sys;
  using testing::FakeSystem;
  const std::string top = "C:\\ProgramData\\velmora\\Corvane\\logon";
  sys.files[FakeSystem::key(top + "\\profile\\config.toml")] = "x";
  sys.files[FakeSystem::key("C:\\Windows\\System32\\config\\SAM")] = "keep";
  sys.after_list = [&](const std::string& path) {
    if (!FakeSystem::key(path).ends_with("logon")) return;
    sys.files.erase(FakeSystem::key(top + "\\profile\\config.toml"));
    sys.links[FakeSystem::key(top + "\\profile")] = "C:\\Windows\\System32\\config";
  };
  ASSERT_TRUE(delete_tree(sys, top));
  EXPECT_TRUE(sys.links.empty());
  EXPECT_TRUE(sys.is_file("C:\\Windows\\System32\\config\\SAM"));
  EXPECT_NE(std::find(sys.actions.begin(), sys.actions.end(), "unlink " + top + "\\profile"), sys.actions.end());
  // The top folder itself a link: only the link goes.
  testing::FakeSystem linked;
  linked.links[FakeSystem::key(top)] = "C:\\Windows";
  linked.files[FakeSystem::key("C:\\Windows\\win.ini")] = "keep";
  ASSERT_TRUE(delete_tree(linked, top));
  EXPECT_TRUE(linked.links.empty());
  EXPECT_TRUE(linked.is_file("C:\\Windows\\win.ini"));
}

}  // namespace
}  // namespace cv::setup
