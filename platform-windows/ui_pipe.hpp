#pragma once
// The UI pipe of the Windows build: a named pipe whose every instance carries a protected access
// list for the user who runs the agent and the local system account, and nothing else.
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/windows/stream_handle.hpp>

#include "platform/ui_pipe.hpp"

namespace cv::platform::win {

std::unique_ptr<UiPipeEndpoint> make_ui_pipe_endpoint(asio::any_io_executor ex, std::string pipe_name);

// The pieces other named-pipe servers share: waiting for a client on an overlapped server
// instance (cancellable), and a connected instance as a byte stream.
asio::awaitable<std::error_code> connect_pipe_client(asio::windows::stream_handle& h);
std::unique_ptr<UiPipeStream> make_pipe_stream(asio::windows::stream_handle h);

}  // namespace cv::platform::win
