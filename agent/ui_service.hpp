#pragma once
// What the agent serves on a UI pipe connection until the UI request service takes over:
// the first state push, then each request line handed to the engine and its reply written
// back, in order. The engine's request hook answers the requests the agent's own life
// depends on (shutdown, restart) and refuses the rest with the engine's text.
#include <memory>

#include <asio/awaitable.hpp>

#include "core/engine/engine.hpp"
#include "core/engine/handle.hpp"
#include "core/ui/request.hpp"
#include "platform/ui_pipe.hpp"

namespace cv::agent {

asio::awaitable<void> serve_ui_connection(std::unique_ptr<platform::UiPipeStream> stream, engine::EngineHandle engine);

// The engine's UI request hook for the requests above.
engine::UiReply handle_ui_request(engine::Engine& e, const ui::UiRequest& request);

}  // namespace cv::agent
