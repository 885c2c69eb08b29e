#include "agent/ui_service.hpp"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "core/config/json_form.hpp"
#include "core/engine/loop.hpp"
#include "core/ui/state.hpp"
#include "core/ui/line.hpp"

namespace cv::agent {

namespace {

constexpr std::string_view kTarget = "corvane_agent::ui";

asio::awaitable<bool> write_all(platform::UiPipeStream& s, std::string_view text) {
  auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  while (!bytes.empty()) {
    auto n = co_await s.async_write_some(bytes);
    if (!n || *n == 0) co_return false;
    bytes = bytes.subspan(*n);
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> serve_ui_connection(std::unique_ptr<platform::UiPipeStream> stream, engine::EngineHandle engine) {
  auto& s = *stream;
  const auto latest = engine.ui_push.latest_state();
  if (!co_await write_all(s, ui::encode_reply(ui::first_state_push(latest.get())) + "\n")) {
    s.close();
    co_return;
  }
  ui::LineFramer framer;
  std::array<std::byte, 8192> buf{};
  for (;;) {
    auto n = co_await s.async_read_some(buf);
    if (!n || *n == 0) break;
    for (auto& line : framer.push(std::string_view(reinterpret_cast<const char*>(buf.data()), *n))) {
      if (line.oversized) {
        CV_LOG_WARN(kTarget, "UI request line dropped", "reason", ui::oversized_line_message());
        continue;
      }
      if (ui::is_blank_line(line.text)) continue;
      auto env = ui::decode_request_line(line.text);
      if (!env) {
        CV_LOG_WARN(kTarget, "unreadable UI request line", "error", env.error().message);
        if (env.error().invalid_utf8) {
          s.close();
          co_return;
        }
        if (auto reply = ui::failure_reply(env.error())) {
          if (!co_await write_all(s, ui::encode_reply(*reply) + "\n")) break;
        }
        continue;
      }
      auto result = co_await engine::engine_request(engine, std::move(env->req));
      ui::ResponseEnvelope reply{env->id, std::move(result)};
      if (!co_await write_all(s, ui::encode_reply(reply) + "\n")) {
        s.close();
        co_return;
      }
    }
  }
  s.close();
}

engine::UiReply handle_ui_request(engine::Engine& e, const ui::UiRequest& request) {
  const auto type = ui::ui_request_type(request);
  if (const auto* send = std::get_if<ui::req::SendFiles>(&request)) {
    CV_LOG_INFO(kTarget, "ui request", "type", type, "paths", nlohmann::json(send->paths).dump());
  } else {
    CV_LOG_INFO(kTarget, "ui request", "type", type);
  }
  if (std::holds_alternative<ui::req::ShutdownAgent>(request)) {
    e.shutdown_signal->notify_one();
    return ui::ok_value();
  }
  if (const auto* restart = std::get_if<ui::req::RestartAgent>(&request)) {
    CV_LOG_INFO("corvane_core::engine", "agent restart requested", "elevated", restart->elevated);
    e.restart_elevated->store(restart->elevated);
    e.restart_requested->store(true);
    e.shutdown_signal->notify_one();
    return ui::ok_value();
  }
  if (std::holds_alternative<ui::req::Ping>(request)) return ui::ok_value();
  if (std::holds_alternative<ui::req::GetState>(request)) return ui::app_state_to_value(*engine::build_core_snapshot(e));
  if (std::holds_alternative<ui::req::GetConfig>(request)) return config::config_to_json(e.config);
  if (std::holds_alternative<ui::req::SendFiles>(request) && !e.session) return std::unexpected(std::string("Nicht verbunden"));
  return std::unexpected(std::string(engine::kRequestNotSupported));
}

}  // namespace cv::agent
