// The client's pipe is the agent's named pipe, opened for overlapped I/O; the server may identify
// this client but not act as it.
#include <windows.h>

#include <asio/windows/stream_handle.hpp>

#include "agent/cli.hpp"
#include "agent/pipe_client_stream.hpp"
#include "platform-windows/win.hpp"

namespace cv::agent {

std::expected<std::unique_ptr<ClientPipe>, std::string> open_client_pipe(const asio::any_io_executor& ex) {
  const auto name = platform::win::to_wide_nul(ui_pipe_name(config::process_env()));
  // No wait for a busy pipe and no retry: every failure means no agent is there for us.
  HANDLE raw = ::CreateFileW(name.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    return std::unexpected(platform::win::system_message(platform::win::hresult_from_win32(::GetLastError())));
  }
  asio::windows::stream_handle h(ex);
  std::error_code ec;
  h.assign(raw, ec);
  if (ec) {
    ::CloseHandle(raw);
    return std::unexpected(ec.message());
  }
  return std::make_unique<StreamClientPipe<asio::windows::stream_handle>>(std::move(h));
}

}  // namespace cv::agent
