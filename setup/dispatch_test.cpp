#include "setup/dispatch.hpp"

#include <gtest/gtest.h>

#include "setup/fake_system_for_test.hpp"
#include "setup/manifest.hpp"

namespace cv::setup {
namespace {

using testing::FakeSystem;
using testing::RecordingOutput;

struct FakeHost : SetupHost {
  bool elevated = false;
  bool copy = false;
  std::optional<Result<std::uint32_t>> child;
  std::vector<std::string> relaunched;
  std::string err;
  int com_inits = 0, com_uninits = 0;
  std::string exe = "\\\\?\\C:\\Program Files\\Corvane\\corvane-setup.exe";
  bool process_is_elevated() override { return elevated; }
  Result<std::uint32_t> relaunch_elevated(const std::string& p) override {
    relaunched.push_back(p);
    return child ? *child : Result<std::uint32_t>(0u);
  }
  bool is_relaunched_copy() override { return copy; }
  void write_stderr(const std::string& t) override { err += t; }
  Status com_initialize() override {
    ++com_inits;
    return {};
  }
  void com_uninitialize() override { ++com_uninits; }
  Result<std::string> executable_path() override { return exe; }
  Result<std::string> current_dir() override { return std::string("D:\\work"); }
};

struct FakeNets : NetworkList {
  std::vector<NetworkEntry> nets;
  std::vector<std::size_t> switched;
  const FakeHost* host = nullptr;
  std::vector<int> com_open_at_release;  // initialisations not yet undone, per release
  void release() override { com_open_at_release.push_back(host ? host->com_inits - host->com_uninits : -1); }
  Result<std::vector<NetworkEntry>> connected() override { return nets; }
  Status set_private(std::size_t i) override {
    switched.push_back(i);
    nets[i].category = NetworkCategory::Private;
    return {};
  }
};

struct Machine {
  FakeHost host;
  FakeSystem sys;
  FakeNets nets;
  RecordingOutput out;
  int code = -1;
  int operator()(std::vector<std::string> args) {
    auto parsed = parse_cli(args);
    EXPECT_TRUE(parsed.cli) << parsed.err;
    auto r = run_setup_command(host, sys, nets, out, *parsed.cli, args);
    code = finish_setup(host, out, *parsed.cli, r, std::string("C:\\ProgramData\\velmora\\Corvane\\logs\\setup.log"));
    return code;
  }
};

TEST(SetupDispatch, StandardUserStatusAndDryRunNeedNoElevation) {
  Machine run;
  EXPECT_EQ(run({"status"}), 0);
  EXPECT_TRUE(run.host.relaunched.empty());
  ASSERT_EQ(run.out.out.size(), 1u);
  EXPECT_TRUE(run.out.out[0].starts_with("{\n  \"drivers\": []"));
  EXPECT_NE(run.out.out[0].find("\"install_dir\": \"C:\\\\Program Files\\\\Corvane\""), std::string::npos);
  Machine dry;
  EXPECT_EQ(dry({"install", "--dry-run"}), 0);
  EXPECT_TRUE(dry.host.relaunched.empty());
  EXPECT_EQ(dry.out.out.front(), "[dry-run] install dir: C:\\Program Files\\Corvane");
}

TEST(SetupDispatch, QuietWithoutRightsFailsWithoutPromptOrDetails) {
  Machine run;
  EXPECT_EQ(run({"install", "-q"}), 1);
  EXPECT_TRUE(run.host.relaunched.empty());
  EXPECT_TRUE(run.out.logged("ERROR administrator rights are required: run corvane-setup.exe from an elevated prompt"));
  EXPECT_EQ(run.host.err, "");
  EXPECT_EQ(run.host.com_inits, 0);
}

TEST(SetupDispatch, RelaunchPassesArgumentsAndTheChildsCode) {
  const struct {
    Result<std::uint32_t> child;
    int code;
  } cases[] = {{2u, 2}, {0u, 0}, {256u, 1}, {0xC0000005u, 1},
               {std::unexpected(Error("could not start the elevated process (UAC prompt declined?)",
                                      "The operation was canceled by the user. (0x800704c7)")),
                1}};
  for (const auto& c : cases) {
    Machine run;
    run.host.child = c.child;
    EXPECT_EQ(run({"--install-dir", "C:\\Program Files\\Corvane\\", "install", "--task-user", "a\"b", "--no-start"}), c.code);
    ASSERT_EQ(run.host.relaunched.size(), 1u);
    EXPECT_EQ(run.host.relaunched[0], "--install-dir \"C:\\Program Files\\Corvane\\\\\" install --task-user \"a\\\"b\" --no-start");
    EXPECT_TRUE(run.host.err.starts_with("Administrator rights are required; asking Windows for elevation...\n"));
    EXPECT_EQ(run.host.com_inits, 0);
    if (!c.child) {
      EXPECT_TRUE(run.out.logged("ERROR could not start the elevated process (UAC prompt declined?): The operation was canceled"));
      EXPECT_TRUE(run.host.err.ends_with("(details: C:\\ProgramData\\velmora\\Corvane\\logs\\setup.log)\n"));
    }
  }
}

// A copy that "runas" started without raising it asks no further copy: it fails as a quiet
// run does, and says where the details are. Raised, it runs the command.
TEST(SetupDispatch, ARelaunchedCopyWithoutRightsDoesNotRelaunchAgain) {
  Machine run;
  run.host.copy = true;
  EXPECT_EQ(run({"install", "--no-start"}), 1);
  EXPECT_TRUE(run.host.relaunched.empty());
  EXPECT_TRUE(run.out.logged("ERROR administrator rights are required: run corvane-setup.exe from an elevated prompt"));
  EXPECT_EQ(run.host.err, "(details: C:\\ProgramData\\velmora\\Corvane\\logs\\setup.log)\n");
  EXPECT_EQ(run.host.com_inits, 0);
  Machine raised;
  raised.host.copy = true;
  raised.host.elevated = true;
  EXPECT_EQ(raised({"install", "--no-start", "--skip-drivers"}), 0);
  EXPECT_TRUE(raised.host.relaunched.empty());
  EXPECT_EQ(raised.host.com_inits, 1);
  Machine status;
  status.host.copy = true;
  EXPECT_EQ(status({"status"}), 0);
}

TEST(SetupDispatch, InstallFolderResolution) {
  FakeHost host;
  auto dir = [&](std::vector<std::string> args) { return *resolve_install_dir(host, *parse_cli(args).cli); };
  EXPECT_EQ(dir({"status"}), "C:\\Program Files\\Corvane");
  EXPECT_EQ(dir({"status", "--install-dir", "rel\\dir"}), "D:\\work\\rel\\dir");
  EXPECT_EQ(dir({"status", "--install-dir", "\\\\?\\C:\\X"}), "C:\\X");
  EXPECT_EQ(dir({"status", "--install-dir", "\\\\?\\UNC\\srv\\share\\X"}), "\\\\srv\\share\\X");
  host.exe = "corvane-setup.exe";
  EXPECT_EQ(resolve_install_dir(host, *parse_cli({"status"}).cli).error().render(), "executable has no parent directory");
}

TEST(SetupDispatch, NetworkCommands) {
  Machine run;
  run.host.elevated = true;
  run.nets.nets = {{"Home", NetworkCategory::Private}, {"Cafe", NetworkCategory::Public}, {"", NetworkCategory::Public}};
  EXPECT_EQ(run({"make-private", "--dry-run"}), 0);
  EXPECT_EQ(run.out.out, (std::vector<std::string>{"[dry-run] set network Cafe to Private", "[dry-run] set network  to Private",
                                                    "{\n  \"changed\": [\n    \"Cafe\",\n    \"\"\n  ],\n  \"dry_run\": true\n}"}));
  EXPECT_TRUE(run.nets.switched.empty());
  run.out.out.clear();
  EXPECT_EQ(run({"make-private"}), 0);
  EXPECT_EQ(run.nets.switched, (std::vector<std::size_t>{1, 2}));
  run.out.out.clear();
  EXPECT_EQ(run({"check-network"}), 0);
  EXPECT_NE(run.out.out[0].find("\"peer_traffic_allowed\": true"), std::string::npos);
  EXPECT_EQ(run.host.com_inits, run.host.com_uninits);
}

// The networks a listing holds belong to COM: let go of after COM is shut, their release
// would call into a library that is gone.
TEST(SetupDispatch, TheNetworksAreLetGoBeforeComIsShut) {
  Machine run;
  run.nets.host = &run.host;
  run.nets.nets = {{"Cafe", NetworkCategory::Public}};
  EXPECT_EQ(run({"check-network"}), 0);
  run.host.elevated = true;
  EXPECT_EQ(run({"make-private"}), 0);
  EXPECT_EQ(run.nets.com_open_at_release, (std::vector<int>{1, 1}));
  EXPECT_EQ(run.host.com_uninits, 2);
}

TEST(SetupDispatch, DriverAndServiceCommands) {
  Machine run;
  run.host.elevated = true;
  run.sys.files[FakeSystem::key("C:\\d\\x.inf")] = "[Version]";
  EXPECT_EQ(run({"driver", "install", "--inf", "C:\\d\\x.inf", "--hwid", "Root\\X", "--name", "X"}), 0);
  auto m = parse_manifest(run.sys.files.at(FakeSystem::key("C:\\Program Files\\Corvane\\installed.json")));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->drivers.size(), 1u);
  EXPECT_TRUE(m->drivers[0].files.empty());
  EXPECT_EQ(run({"driver", "uninstall", "--hwid", " root\\x "}), 0);
  EXPECT_EQ(run.out.out.back(), "removed 1 device(s), 1 package(s)");
  m = parse_manifest(run.sys.files.at(FakeSystem::key("C:\\Program Files\\Corvane\\installed.json")));
  EXPECT_TRUE(m->drivers.empty());
  EXPECT_EQ(run({"driver", "install", "--inf", "C:\\d\\missing.inf", "--hwid", "Root\\X", "--name", "X", "--dry-run"}), 1);
  EXPECT_TRUE(run.out.logged("ERROR INF not found: C:\\d\\missing.inf"));
  EXPECT_EQ(run({"service", "start"}), 1);
  EXPECT_TRUE(run.out.logged("ERROR service CorvaneService is not registered"));
  EXPECT_EQ(run({"service", "install", "--dry-run"}), 0);
  EXPECT_EQ(run.out.out.back(), "[dry-run] register service CorvaneService -> C:\\Program Files\\Corvane\\corvane-service.exe");
  EXPECT_FALSE(run.sys.service);
}

TEST(SetupDispatch, LogLines) {
  EXPECT_EQ(console_line(Level::Info, "install dir: C:\\P", false), " INFO install dir: C:\\P\n");
  EXPECT_EQ(console_line(Level::Error, "x", true), "\x1b[31mERROR\x1b[0m x\n");
  EXPECT_EQ(file_line("2026-12-14T19:05:03.123456Z", Level::Warn, "corvane_setup::task", "m"),
            "2026-12-14T19:05:03.123456Z  WARN corvane_setup::task: m\n");
}

}  // namespace
}  // namespace cv::setup
