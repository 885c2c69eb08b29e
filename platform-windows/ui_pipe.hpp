#pragma once
// The UI pipe of the Windows build: a named pipe whose every instance carries a protected access
// list for the user who runs the agent and the local system account, and nothing else.
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "platform/ui_pipe.hpp"

namespace cv::platform::win {

std::unique_ptr<UiPipeEndpoint> make_ui_pipe_endpoint(asio::any_io_executor ex, std::string pipe_name);

}  // namespace cv::platform::win
