#pragma once
// The UI pipe of the native build: a Unix socket in the user's private pipe folder (mode 0700),
// the socket itself 0600, and every client checked by its peer credentials: only processes of
// this user id are served, root's included. A stale socket file of an ended agent is replaced;
// one that still answers belongs to another process and is left alone.
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>

#include "platform/ui_pipe.hpp"

namespace cv::platform::sim {

std::unique_ptr<UiPipeEndpoint> make_ui_pipe_endpoint(asio::any_io_executor ex, std::string pipe_name);

// One connected socket as a UI pipe connection (also what tests drive the server through).
std::unique_ptr<UiPipeStream> make_socket_stream(asio::local::stream_protocol::socket s);

// Whether a client with `peer_uid` may use the pipe of a process running as `own_uid`.
bool ui_pipe_peer_allowed(unsigned own_uid, unsigned peer_uid);

}  // namespace cv::platform::sim
