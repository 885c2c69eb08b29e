#pragma once
// The app assembled: its runtime, the pipe client and connect loop, the windows, the tray and
// the commands, driven by one shell (WebHost, TraySurface, Launcher, AgentStarter).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/executor_work_guard.hpp>

#include "app/shell/app_windows.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/connect_loop.hpp"
#include "app/shell/ipc_client.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/web_host.hpp"

namespace cv::app {

// Opens the agent's pipe once (connect, then the check that its server runs as our user).
using PipeOpener = std::function<OpenResult(const asio::any_io_executor&)>;

struct AppPlatform {
  WebHost& host;
  TraySurface& tray;
  Launcher& launcher;
  AgentStarter& starter;
  PipeOpener open_pipe;
  std::optional<std::filesystem::path> log_dir;
  std::filesystem::path updates_dir;
};

// "--hidden" or "--minimized", compared whole and case-sensitively.
bool start_hidden_from(const std::vector<std::string>& args);

class App final : public ClientListener {
public:
  App(AppPlatform p, bool start_hidden);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The set-up after the windows exist: tray, pipe client and connect loop, the 6 s fallback.
  void start();
  // Ends the runtime (before the shell goes away).
  void stop();

  // One message from the page of window `label`; `send` carries the reply text back to it.
  // False (and nothing is answered) when the text is no readable call.
  bool call_from_page(std::string_view label, std::string_view text, std::function<void(std::string)> send);
  // The window's close button: `main` hides instead of closing.
  void on_close_requested(std::string_view label);
  void on_focus_lost(std::string_view label);
  void on_second_instance();
  void on_tray_click(TrayClick click, const Rect& icon);
  void on_menu(std::string_view id);

  IpcClient& client() { return client_; }
  AppWindows& windows() { return windows_; }
  Tray& tray() { return tray_; }
  const Shared& shared() const { return commands_.shared(); }

  // ClientListener
  void emit_all(std::string_view name, const nlohmann::json& payload) override;
  void update_tray() override;
  void show_osd(const std::string& icon, const std::string& text) override;

private:
  class Env;
  class AsioTimers;
  Tray::Actions tray_actions();
  asio::awaitable<void> quit_agent_task();

  AppPlatform p_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{2};
  std::unique_ptr<AsioTimers> timers_;
  std::unique_ptr<Env> env_;
  IpcClient client_;
  AppWindows windows_;
  Tray tray_;
  Commands commands_;
  std::mutex link_mu_;
  nlohmann::json link_ = {{"connected", false}};
  std::thread runtime_;
  std::atomic<bool> started_{false};
};

}  // namespace cv::app
