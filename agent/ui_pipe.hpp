#pragma once
// The UI pipe listener: sets up the pipe's access control, creates instances and hands every
// connected client to a connection task of its own. It ends only when cancelled.
#include <chrono>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "engine/handle.hpp"
#include "platform/ui_pipe.hpp"

namespace cv::agent {

inline constexpr auto kPipeRetryPause = std::chrono::seconds(2);
// Waiting for clients that fails again and again pauses this long, doubling up to the maximum.
inline constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
inline constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(1000);

// `connections` is where the connection tasks run.
asio::awaitable<void> serve_ui_pipe(std::string pipe_name, engine::EngineHandle engine,
                                    asio::any_io_executor connections);

// The loop itself over a given endpoint (tests hand in their own).
asio::awaitable<void> serve_ui_pipe_on(platform::UiPipeEndpoint& endpoint, std::string pipe_name,
                                       engine::EngineHandle engine, asio::any_io_executor connections,
                                       std::chrono::milliseconds retry_pause = kPipeRetryPause);

}  // namespace cv::agent
