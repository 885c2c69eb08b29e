#pragma once
// The commands a page may call: the app's eleven, and the window, dialog and opener operations
// of the host (host_protocol.hpp).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/shell/ipc_client.hpp"
#include "app/shell/web_host.hpp"

namespace cv::app {

class AppWindows;
class Tray;

struct Shared {
  bool start_hidden = false;
  bool mica = false;
};

inline constexpr std::string_view kAppVersion = "0.2.1";
inline constexpr std::string_view kNotInstaller = "not a Corvane installer";

// The file name rule of an installer: "corvane-setup-" ... ".exe", ASCII case ignored.
bool installer_name_ok(std::string_view file_name);
// Whether `path` is a regular file inside `updates_dir` with neither a link nor a reparse point
// on the way from that folder down to the file (the folder itself included).
bool installer_path_ok(const std::filesystem::path& path, const std::filesystem::path& updates_dir);
// Whether Explorer can be given this path as one quoted argument: no '"', no control character.
bool path_fits_explorer(std::string_view path);
// Whether the opener may hand this address to the system: http, https, mailto and tel only.
bool url_scheme_allowed(std::string_view url);

// What a command answers: its value (members in their written order) or a failure text.
using HostAnswer = std::expected<nlohmann::ordered_json, std::string>;
using Reply = std::function<void(HostAnswer)>;

class Commands {
public:
  struct Deps {
    WebHost& host;
    Launcher& launcher;
    IpcClient& client;
    AppWindows& windows;
    Tray* tray = nullptr;  // null until the tray exists
    Shared shared;
    std::optional<std::filesystem::path> log_dir;
    std::filesystem::path updates_dir;
    std::function<std::chrono::steady_clock::time_point()> now;
    // The last "agent://connection" payload, for a page that connects after it was emitted.
    std::function<nlohmann::json()> link_state;
  };
  explicit Commands(Deps d) : d_(std::move(d)) {}
  void set_tray(Tray* t) { d_.tray = t; }

  // Runs the command called from the page of window `label` and answers through `reply`
  // (at once, or later from the runtime for the asynchronous ones).
  void invoke(std::string_view label, const std::string& cmd, const nlohmann::json& args, Reply reply);

  const Shared& shared() const { return d_.shared; }

private:
  asio::awaitable<void> agent_request(nlohmann::json req, Reply reply);
  Outcome reveal_path(const std::string& path);
  Outcome open_logs_folder();
  Outcome launch_installer(const std::string& path);

  Deps d_;
};

// The picked entries of the tray's file picker as one send_files request; none when nothing
// usable was picked. Plain paths stay, file URLs become paths, anything else is skipped.
std::optional<nlohmann::json> send_files_request(const std::vector<std::string>& picked);
// The same entries (plain paths or file URLs, as a picker or a drop gives them) as a list of
// local paths in UTF-8; anything else is skipped.
nlohmann::json local_paths(const std::vector<std::string>& picked);

}  // namespace cv::app

namespace cv::app {
// Explorer's one argument for a path that path_fits_explorer accepted: the folder itself,
// quoted, or "/select," and the quoted path. Trailing backslashes are doubled so that they
// cannot escape the closing quote.
std::string explorer_argument(std::string_view path, bool is_directory);
}  // namespace cv::app
