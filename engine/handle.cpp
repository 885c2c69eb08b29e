#include "engine/handle.hpp"

namespace cv::engine {

asio::awaitable<UiReply> engine_request(const EngineHandle& h, ui::UiRequest request) {
  auto [reply_tx, reply_rx] = OneShot<UiReply>::create();
  if (!h.events.send(EngineEvent(ev::Ui{std::move(request), std::move(reply_tx)}))) {
    co_return std::unexpected(std::string(kEngineStopped));
  }
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(std::string(kEngineStopped));
  co_return std::move(*reply);
}

void request_shutdown(const EngineHandle& h) { h.events.send(EngineEvent(ev::Shutdown{})); }

void post_warning(const EngineHandle& h, std::string code, std::string message) {
  h.events.send(EngineEvent(ev::Warning{std::move(code), std::move(message)}));
}

}  // namespace cv::engine
