#pragma once
// The app's one client of the agent's UI pipe: numbered request lines out, replies matched by
// number, pushes handed on in pipe order. One read_loop per connection owns the pipe.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/pipe_client_stream.hpp"
#include "base/channel.hpp"

namespace cv::app {

using Outcome = std::expected<nlohmann::json, std::string>;

inline constexpr std::string_view kAgentOffline = "agent_offline";
inline constexpr std::string_view kTimeout = "timeout";
// A line longer than this ends the connection (memory stays bounded).
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// What the client tells the rest of the app. Called from the runtime's threads.
class ClientListener {
public:
  virtual ~ClientListener() = default;
  virtual void emit_all(std::string_view name, const nlohmann::json& payload) = 0;
  virtual void update_tray() = 0;
  virtual void show_osd(const std::string& icon, const std::string& text) = 0;
};

struct UiPrefs {
  std::string language = "auto";
  std::string focus_mode = "full";
};

// The compact request line (no line end): {"id":N,"req":...}, keys of every object in byte order.
std::string request_line(std::uint64_t id, const nlohmann::json& req);

class IpcClient {
public:
  IpcClient(asio::any_io_executor ex, ClientListener& listener,
            std::chrono::steady_clock::duration reply_limit = std::chrono::seconds(8));

  asio::awaitable<Outcome> request(nlohmann::json req);
  // Fire and forget; a failure is logged as "request {} failed: {}".
  void spawn_request(nlohmann::json req);

  std::optional<nlohmann::json> cached_state() const;
  UiPrefs ui_prefs() const;
  bool connected() const { return connected_.load(); }

  // Moves the auto-start deadline to now + seconds, never backwards.
  void suppress_autostart_for(std::chrono::seconds s, std::chrono::steady_clock::time_point now);
  std::optional<std::chrono::steady_clock::time_point> autostart_suppressed_until() const;

  // Runs one connection until it ends and its clean-up is done.
  asio::awaitable<void> read_loop(agent::ClientPipe& pipe);

  // Push handling.
  void handle_state_push(const nlohmann::json& state);
  void handle_event_push(const nlohmann::json& event);
  void apply_config(const nlohmann::json& config);
  asio::awaitable<void> refresh_after_connect();

  const asio::any_io_executor& executor() const { return ex_; }

private:
  void handle_line(std::string_view line);
  void end_connection();

  asio::any_io_executor ex_;
  ClientListener& listener_;
  std::chrono::steady_clock::duration reply_limit_;

  mutable std::mutex writer_mu_;
  std::optional<UnboundedMpsc<std::string>::Sender> writer_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex pending_mu_;
  std::unordered_map<std::uint64_t, OneShot<Outcome>::Sender> pending_;
  mutable std::mutex state_mu_;
  std::optional<nlohmann::json> last_state_;
  mutable std::mutex prefs_mu_;
  UiPrefs prefs_;
  mutable std::mutex suppress_mu_;
  std::optional<std::chrono::steady_clock::time_point> suppressed_until_;
  std::atomic<bool> connected_{false};
};

}  // namespace cv::app
