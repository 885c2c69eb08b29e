// The client's pipe is the agent's Unix socket (platform-sim/pipe_path.hpp).
#include <asio/local/stream_protocol.hpp>

#include "agent/cli.hpp"
#include "agent/pipe_client_stream.hpp"
#include "platform-sim/pipe_path.hpp"

namespace cv::agent {

std::expected<std::unique_ptr<ClientPipe>, std::string> open_client_pipe(const asio::any_io_executor& ex) {
  const auto socket_path = platform::sim::pipe_socket_path(ui_pipe_name(config::process_env()));
  asio::local::stream_protocol::socket s(ex);
  std::error_code ec;
  s.connect(asio::local::stream_protocol::endpoint(socket_path.string()), ec);
  if (ec) return std::unexpected(ec.message());
  return std::make_unique<StreamClientPipe<asio::local::stream_protocol::socket>>(std::move(s));
}

}  // namespace cv::agent
