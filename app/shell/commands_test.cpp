// The page's commands: the installer and Explorer rules, the opener's schemes, argument errors
// and the agent request's hold-offs.
#include "app/shell/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <asio/io_context.hpp>

#include "app/shell/app_windows.hpp"
#include "app/shell/test_support.hpp"
#include "base/temp_dir_for_test.hpp"

namespace cv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RecordingLauncher final : public Launcher {
public:
  std::expected<void, std::string> start(const std::string& program, const std::vector<std::string>& args) override {
    started.push_back(program);
    for (auto& a : args) started.back() += " " + a;
    return {};
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    started.push_back("url " + url);
    return {};
  }
  std::expected<void, std::string> open_folder(const std::string& p) override {
    started.push_back("folder " + p);
    return {};
  }
  std::expected<void, std::string> reveal(const std::string& p, bool dir) override {
    started.push_back("explorer " + explorer_argument(p, dir));
    return {};
  }
  std::vector<std::string> started;
};

struct CommandRig {
  asio::io_context io;
  testing::RecordingListener listener;
  IpcClient client{io.get_executor(), listener};
  testing::RecordingHost host;
  ManualClock clock;
  testing::ManualTimers timers{clock};
  AppWindows windows{host, clock, timers};
  RecordingLauncher launcher;
  cv::test::TempDir tmp;
  fs::path updates = tmp.path() / "data" / "Updates";
  Commands commands{Commands::Deps{host, launcher, client, windows, nullptr, Shared{true, false}, tmp.path() / "logs",
                                   updates, [this] { return clock.now(); }}};

  CommandRig() { fs::create_directories(updates); }

  Outcome call(const std::string& cmd, const json& args) {
    std::optional<Outcome> got;
    commands.invoke("main", cmd, args, [&](HostAnswer o) {
      got = o ? Outcome(json::parse(o->dump())) : Outcome(std::unexpected(o.error()));
      if (o && cmd == "app_info") written = o->dump();
    });
    io.run();
    io.restart();
    return got.value_or(std::unexpected(std::string("no answer")));
  }
  std::string written;
  void touch(const fs::path& p) { std::ofstream(p) << "MZ"; }
};

TEST(Commands, LaunchInstallerTakesOnlyAnInstallerInsideTheUpdatesFolder) {
  CommandRig r;
  const auto u = r.updates;
  r.touch(u / "CORVANE-SETUP-0.3.0.EXE");
  r.touch(u / "corvane-setup-0.3.0.msi");
  r.touch(u / "setup.exe");
  fs::create_directory(u / "corvane-setup-x.exe");
  r.touch(r.tmp.path() / "corvane-setup-0.4.0.exe");
  // Wine makes no links; there the link cases find nothing and are refused as missing.
  std::error_code ec;
  fs::create_symlink(r.tmp.path() / "corvane-setup-0.4.0.exe", u / "corvane-setup-0.4.1.exe", ec);
  fs::create_directory(r.tmp.path() / "elsewhere");
  r.touch(r.tmp.path() / "elsewhere" / "corvane-setup-0.5.0.exe");
  fs::create_directory_symlink(r.tmp.path() / "elsewhere", u / "sub", ec);
  struct Case {
    fs::path path;
    bool ok;
  };
  const Case cases[] = {
      {u / "CORVANE-SETUP-0.3.0.EXE", true},
      {u / "corvane-setup-0.3.0.msi", false},
      {u / "setup.exe", false},
      {u / "corvane-setup-x.exe", false},
      {u / "corvane-setup-missing.exe", false},
      {r.tmp.path() / "corvane-setup-0.4.0.exe", false},   // outside the folder
      {u / ".." / ".." / "corvane-setup-0.4.0.exe", false},
      {u / "corvane-setup-0.4.1.exe", false},              // a link to a file outside
      {u / "sub" / "corvane-setup-0.5.0.exe", false},      // a linked folder on the way
      {fs::path("corvane-setup-0.3.0.exe"), false},
  };
  for (const auto& c : cases) {
    r.launcher.started.clear();
    const auto got = r.call("launch_installer", json{{"path", c.path.string()}});
    if (c.ok) {
      EXPECT_EQ(got, json(nullptr)) << c.path;
      EXPECT_EQ(r.launcher.started, std::vector<std::string>{c.path.string()});
    } else {
      EXPECT_EQ(got, std::unexpected(std::string("not a Corvane installer"))) << c.path;
      EXPECT_TRUE(r.launcher.started.empty()) << c.path;
    }
  }
}

TEST(Commands, RevealPathQuotesExplorersArgumentAndRefusesWhatCouldAddArguments) {
  CommandRig r;
  struct Case {
    std::string path;
    std::string want;  // empty: refused
  };
  const auto dir = r.tmp.path().string();
  const Case cases[] = {
      {dir, "explorer \"" + dir + "\""},
      {dir + "/missing.txt", "explorer /select,\"" + dir + "/missing.txt\""},
      {"", "explorer /select,\"\""},
      {"C:\\Users\\x\\", "explorer /select,\"C:\\Users\\x\\\\\""},
      {"C:\\a\" /e,\"C:\\b", ""},
      {std::string("C:\\a\n\\b"), ""},
      {std::string("C:\\a\x7f"), ""},
  };
  for (const auto& c : cases) {
    r.launcher.started.clear();
    const auto got = r.call("reveal_path", json{{"path", c.path}});
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.path;
      EXPECT_TRUE(r.launcher.started.empty());
    } else {
      EXPECT_EQ(got, json(nullptr));
      EXPECT_EQ(r.launcher.started, std::vector<std::string>{c.want});
    }
  }
}

TEST(Commands, TheOpenerTakesOnlyWebMailAndTelephoneAddresses) {
  CommandRig r;
  const std::pair<const char*, bool> cases[] = {
      {"https://velmora.example/releases", true}, {"HTTP://x", true}, {"mailto:a@b", true}, {"tel:+49", true},
      {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"ms-settings:display", false},
      {"//host/share", false}, {"", false}};
  for (auto [url, ok] : cases) {
    r.launcher.started.clear();
    EXPECT_EQ(r.call("open_url", json{{"url", url}}).has_value(), ok) << url;
    EXPECT_EQ(r.launcher.started.size(), ok ? 1u : 0u) << url;
  }
}

TEST(Commands, ArgumentsAndNames) {
  CommandRig r;
  EXPECT_EQ(r.call("app_info", json::object()), json::parse(R"({"version":"0.2.1","mica":false,"start_hidden":true})"));
  EXPECT_EQ(r.written, R"({"version":"0.2.1","mica":false,"start_hidden":true})");
  EXPECT_EQ(r.call("set_window_theme", json{{"theme", "dark"}}), json(nullptr));
  const auto missing = r.call("set_window_theme", json::object());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("theme"), std::string::npos);
  EXPECT_NE(missing.error().find("set_window_theme"), std::string::npos);
  EXPECT_FALSE(r.call("reveal_path", json{{"path", 5}}));
  EXPECT_FALSE(r.call("agent_request", json::object()));
  EXPECT_EQ(r.call("updater_check", json::object()),
            std::unexpected(std::string("updater_unavailable: built without the updater feature")));
  EXPECT_EQ(r.call("App_Info", json::object()), std::unexpected(std::string("command App_Info not found")));
  // Started hidden: the page's readiness does not bring up the main window.
  EXPECT_EQ(r.call("frontend_ready", json::object()), json(nullptr));
  EXPECT_FALSE(r.host.win("main").visible);
  EXPECT_EQ(r.call("open_main", json::object()), json(nullptr));
  EXPECT_TRUE(r.host.win("main").visible);
}

TEST(Commands, OpenLogsFolderMakesItAgain) {
  CommandRig r;
  EXPECT_EQ(r.call("open_logs_folder", json::object()), json(nullptr));
  EXPECT_TRUE(fs::is_directory(r.tmp.path() / "logs"));
  EXPECT_EQ(r.launcher.started, std::vector<std::string>{"folder " + (r.tmp.path() / "logs").string()});
}

TEST(Commands, StoppingOrRestartingTheAgentHoldsAutoStartOffEvenWhenOffline) {
  struct Case {
    const char* req;
    std::optional<std::chrono::seconds> hold;
  };
  using namespace std::chrono_literals;
  const Case cases[] = {
      {R"({"type":"shutdown_agent"})", 15s},
      {R"({"type":"restart_agent","elevated":true})", 120s},
      {R"({"type":"restart_agent","elevated":"true"})", 15s},
      {R"({"type":"restart_agent"})", 15s},
      {R"({"type":"ping"})", std::nullopt},
      {R"(5)", std::nullopt},
  };
  for (const auto& c : cases) {
    CommandRig r;
    EXPECT_EQ(r.call("agent_request", json{{"req", json::parse(c.req)}}), std::unexpected(std::string("agent_offline")));
    const auto until = r.client.autostart_suppressed_until();
    if (c.hold) {
      ASSERT_TRUE(until) << c.req;
      EXPECT_EQ(*until - r.clock.now(), *c.hold) << c.req;
    } else {
      EXPECT_FALSE(until) << c.req;
    }
  }
}

TEST(Commands, PickedFilesBecomeOneSendRequest) {
  EXPECT_FALSE(send_files_request({}));
  EXPECT_FALSE(send_files_request({"https://x/y"}));
  EXPECT_EQ(send_files_request({"/home/u/a b.txt", "file:///home/u/c%20d.txt", "https://x", "file:///C:/x.txt"}),
            (json{{"type", "send_files"}, {"paths", {"/home/u/a b.txt", "/home/u/c d.txt", "C:/x.txt"}}}));
}

}  // namespace
}  // namespace cv::app
