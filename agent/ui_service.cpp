#include "agent/ui_service.hpp"

namespace cv::agent {

namespace {

class EnginePushes final : public ui::PushSource {
public:
  explicit EnginePushes(engine::UiPushSubscriber rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<ui::PushItem>> next() override {
    auto item = co_await rx_.recv();
    if (!item) co_return std::nullopt;
    if (const auto* lag = std::get_if<engine::UiLagged>(&*item)) co_return ui::PushItem(ui::PushesLost{lag->missed});
    const auto& msg = std::get<engine::UiPushMessage>(*item);
    if (const auto* state = std::get_if<engine::StateSnapshot>(&msg)) co_return ui::PushItem(*state);
    co_return ui::PushItem(std::get<engine::UiEventPtr>(msg));
  }

private:
  engine::UiPushSubscriber rx_;
};

class EngineBackend final : public ui::UiBackend {
public:
  explicit EngineBackend(engine::EngineHandle h) : h_(std::move(h)) {}
  asio::awaitable<ui::RequestResult> request(ui::UiRequest request) override {
    co_return co_await engine::engine_request(h_, std::move(request));
  }
  std::unique_ptr<ui::PushSource> subscribe() override { return std::make_unique<EnginePushes>(h_.ui_push.subscribe()); }

private:
  engine::EngineHandle h_;
};

}  // namespace

std::shared_ptr<ui::UiBackend> engine_backend(engine::EngineHandle engine) {
  return std::make_shared<EngineBackend>(std::move(engine));
}

asio::awaitable<void> serve_ui_connection(std::unique_ptr<platform::UiPipeStream> stream, engine::EngineHandle engine) {
  co_await ui::ui_connection(std::move(stream), engine_backend(std::move(engine)));
}

}  // namespace cv::agent
