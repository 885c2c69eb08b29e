#include "app/shell/connect_loop.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/std.h>

#include "app/shell/app_log.hpp"
#include "app/shell/host_protocol.hpp"

namespace cv::app {

using namespace std::chrono_literals;
using nlohmann::json;

asio::awaitable<bool> start_attempt(ConnectEnv& env) {
  AgentStarter& s = env.starter();
  if (co_await env.run_task()) {
    for (int i = 0; i < 10; ++i) {
      co_await env.sleep(200ms);
      if (s.pipe_exists()) {
        applog::info(kIpcTarget, "agent started via scheduled task");
        co_return true;
      }
    }
    applog::warn(kIpcTarget, "scheduled task ran but the agent pipe did not appear; falling back to a direct start");
  }
  const auto folder = s.own_folder();
  if (!folder || folder->empty()) co_return false;
  const auto program = *folder / s.program_name();
  if (!s.program_exists(program)) {
    applog::warn(kIpcTarget, fmt::format("agent executable not found at {}", program.string()));
    co_return false;
  }
  if (auto r = s.start_program(program); !r) {
    applog::warn(kIpcTarget, fmt::format("could not start agent {}: {}", program.string(), r.error()));
    co_return false;
  }
  applog::info(kIpcTarget, fmt::format("started agent {}", program.string()));
  co_return true;
}

asio::awaitable<void> connect_loop(IpcClient& client, ConnectEnv& env, ClientListener& listener) {
  std::uint32_t attempts = 0;
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
  std::optional<std::string> last_key;
  // The outcome of the latest start attempt since the last connect. It stays in every event
  // until the next attempt: a pass without an attempt, or the "starting" window running out 20 s
  // after a failed attempt, must not turn a failure the page shows back into "not running".
  bool last_failed = false;
  for (;;) {
    auto opened = co_await env.open();
    if (opened) {
      attempts = 0;
      last_attempt.reset();
      last_key.reset();
      last_failed = false;
      applog::info(kIpcTarget, "connected to agent pipe");
      co_await client.read_loop(**opened);
      opened->reset();
      applog::info(kIpcTarget, "agent pipe closed");
      client.suppress_autostart_for(8s, env.now());
      if (!co_await env.sleep(1s)) co_return;
      continue;
    }
    const OpenError& err = opened.error();
    if (err.kind == OpenError::Kind::Busy) {
      if (!co_await env.sleep(100ms)) co_return;
      continue;
    }

    const auto now = env.now();
    const auto held = client.autostart_suppressed_until();
    const bool hold_off = held && now < *held;
    const bool spaced =
        last_attempt && now - *last_attempt < std::chrono::seconds(15) * (1u << std::min<std::uint32_t>(attempts - 1, 4));
    if (!hold_off && attempts < 4 && !spaced) {
      ++attempts;
      last_attempt = now;
      last_failed = !(co_await start_attempt(env));
    }

    const std::string reason = err.kind == OpenError::Kind::NotFound ? std::string("not_running") : err.text;
    const bool starting = last_attempt && env.now() - *last_attempt < 20s;
    // The outcome is part of the key: an attempt that fails while the window of an earlier one
    // still runs changes what the page has to show.
    std::string key = reason + "/" + (starting ? "true" : "false") + "/" + (last_failed ? "failed" : "ok");
    if (key != last_key) {
      last_key = std::move(key);
      listener.emit_all(kEventConnection, json{{"connected", false}, {"reason", reason}, {"starting", starting},
                                               {"start_failed", last_failed}});
      listener.update_tray();
    }
    if (!co_await env.sleep(1s)) co_return;
  }
}

}  // namespace cv::app
