#pragma once
// Windows only: who serves a pipe. The service and helper pipes carry keys typed on the secure
// desktop, so the agent sends nothing before it knows that the server runs as the local system
// account; any other process that took the name first is refused, and so is a server that
// cannot be identified.
#include <windows.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "service/client.hpp"

namespace cv::service {

enum class PipeServer { System, Other, Unknown };

// Identifies the server of a connected client pipe.
using ServerIdentityQuery = std::function<PipeServer(HANDLE pipe)>;

// The system's answer: the server's process id from the pipe, then the user of that process's
// token, compared with the local system account.
PipeServer query_pipe_server(HANDLE pipe);

// open_helper_pipe with the identity check made by `query`.
std::expected<PipeClient, IoError> open_checked_pipe(const std::string& name, std::chrono::nanoseconds timeout,
                                                     const ServerIdentityQuery& query);

}  // namespace cv::service
