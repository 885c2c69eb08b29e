#pragma once
// The browser bridge: the app's pages and message shape served over loopback HTTP and a
// WebSocket, so that an ordinary browser drives the same app logic. What a browser cannot show
// (windows, the tray, dialogs, drops, started programs) lives in recording stand-ins that a
// test endpoint reads and drives. Every request must carry the run's random token, written
// to a file only this user can read; only the bridge's own origin is served.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::app::bridge {

struct BridgeOptions {
  std::uint16_t port = 0;
  bool headless = false;
  bool start_hidden = false;
};

// "127.0.0.1:PORT" (PORT 0: any free one); nothing else is accepted.
std::optional<std::uint16_t> parse_bridge_address(std::string_view text);

// Whether `given` is the token, compared in constant time.
bool token_matches(std::string_view given, std::string_view token);

// The value of cookie `name` in a Cookie header.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// index.html with the host script's element put in before </head>.
std::string with_host_script(std::string_view html);

// Where the token is written: the user's private pipe folder.
std::filesystem::path token_file_path();

// Runs the app on the bridge until it quits; returns the exit code.
int run_bridge(const BridgeOptions& o);

}  // namespace cv::app::bridge
