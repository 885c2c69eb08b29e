#include <utility>

#include "engine/engine.hpp"

namespace cv::engine {

void chain_feature_event(EngineHooks& hooks, std::function<bool(Engine&, EngineEvent&)> handler) {
  hooks.feature_event = [prev = std::move(hooks.feature_event), handler = std::move(handler)](Engine& e,
                                                                                            EngineEvent& ev) {
    if (handler(e, ev)) return true;
    return prev && prev(e, ev);
  };
}

void chain_ui_request(EngineHooks& hooks,
                      std::function<std::optional<UiReply>(Engine&, const ui::UiRequest&)> handler) {
  hooks.ui_request = [prev = std::move(hooks.ui_request), handler = std::move(handler)](
                         Engine& e, const ui::UiRequest& r) -> UiReply {
    if (auto reply = handler(e, r)) return std::move(*reply);
    if (prev) return prev(e, r);
    return std::unexpected(std::string(kRequestNotSupported));
  };
}

void chain_step(std::function<void(Engine&)>& hook, std::function<void(Engine&)> step) {
  hook = [prev = std::move(hook), step = std::move(step)](Engine& e) {
    if (prev) prev(e);
    step(e);
  };
}

void chain_disconnected(EngineHooks& hooks, std::function<void(Engine&, std::string_view)> step) {
  hooks.on_disconnected = [prev = std::move(hooks.on_disconnected), step = std::move(step)](Engine& e,
                                                                                          std::string_view reason) {
    if (prev) prev(e, reason);
    step(e, reason);
  };
}

}  // namespace cv::engine
