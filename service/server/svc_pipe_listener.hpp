#pragma once
// The pipe listener of this build: named pipes on Windows, the stand-in Unix sockets of
// platform-sim elsewhere.
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "service/server/svc_pipe_server.hpp"

namespace cv::service {

std::unique_ptr<PipeListener> make_pipe_listener(asio::any_io_executor ex, std::string pipe_name);

}  // namespace cv::service
