#pragma once
// The agent's side of a UI pipe connection: the connection server of ui over the engine's
// request path and push channel.
#include <memory>

#include <asio/awaitable.hpp>

#include "engine/handle.hpp"
#include "ui/server.hpp"
#include "platform/ui_pipe.hpp"

namespace cv::agent {

// The engine as a UI connection uses it: requests through engine_request, pushes from its
// push channel.
std::shared_ptr<ui::UiBackend> engine_backend(engine::EngineHandle engine);

// Serves one client. Start it on a strand of its own: its tasks share the pipe.
asio::awaitable<void> serve_ui_connection(std::unique_ptr<platform::UiPipeStream> stream, engine::EngineHandle engine);

}  // namespace cv::agent
