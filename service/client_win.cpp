// The service and helper pipes of the Windows build: overlapped reads and writes on a named pipe
// with one manual-reset event, each bounded by the caller's deadline.
#include "service/client_win.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "platform-windows/win.hpp"

namespace cv::service {

namespace {

using platform::win::Handle;

IoError os_io_error(DWORD err) {
  IoError e;
  e.kind = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? IoError::Kind::NotFound
           : (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) ? IoError::Kind::BrokenPipe
                                                                            : IoError::Kind::Other;
  e.os_code = static_cast<std::int64_t>(err);
  e.message = fmt::format("{} (os error {})", platform::win::system_message(platform::win::hresult_from_win32(err)), err);
  return e;
}

DWORD wait_ms(Deadline deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  if (ms < 1) return 1;
  return static_cast<DWORD>(std::min<long long>(ms, 0xFFFFFFFEll));
}

class NamedPipe final : public PipeTransport {
public:
  NamedPipe(Handle pipe, Handle event) : pipe_(std::move(pipe)), event_(std::move(event)) {}

  std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes, Deadline deadline) override {
    return overlapped(deadline, [&](OVERLAPPED* ov) {
      return ::WriteFile(pipe_.get(), bytes.data(), static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 0xFFFFFFFFu)), nullptr, ov);
    });
  }

  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer, Deadline deadline) override {
    return overlapped(deadline, [&](OVERLAPPED* ov) {
      return ::ReadFile(pipe_.get(), buffer.data(), static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 0xFFFFFFFFu)), nullptr, ov);
    });
  }

private:
  template <class Start>
  std::expected<std::size_t, IoError> overlapped(Deadline deadline, Start start) {
    OVERLAPPED ov{};
    ::ResetEvent(event_.get());
    ov.hEvent = event_.get();
    if (!start(&ov)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) return std::unexpected(os_io_error(err));
    }
    const DWORD w = ::WaitForSingleObject(event_.get(), wait_ms(deadline));
    if (w != WAIT_OBJECT_0) {
      // The operation must be over before `ov` and the caller's buffer go away.
      ::CancelIoEx(pipe_.get(), &ov);
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe_.get(), &ov, &ignored, TRUE);
      if (w == WAIT_TIMEOUT) return std::unexpected(IoError::of(IoError::Kind::TimedOut, "pipe operation timed out"));
      return std::unexpected(IoError::of(IoError::Kind::Other, "wait failed"));
    }
    DWORD moved = 0;
    if (!::GetOverlappedResult(pipe_.get(), &ov, &moved, FALSE)) return std::unexpected(os_io_error(::GetLastError()));
    return static_cast<std::size_t>(moved);
  }

  Handle pipe_;
  Handle event_;
};

}  // namespace

PipeServer query_pipe_server(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid) || pid == 0) return PipeServer::Unknown;
  auto sid = platform::win::process_user_sid(pid);
  if (!sid) return PipeServer::Unknown;
  return *sid == platform::win::kSystemSid ? PipeServer::System : PipeServer::Other;
}

std::expected<PipeClient, IoError> open_checked_pipe(const std::string& name, std::chrono::nanoseconds timeout,
                                                     const ServerIdentityQuery& query) {
  const Deadline deadline = Clock::now() + timeout;
  const auto wide = platform::win::to_wide_nul(name);
  for (;;) {
    Handle pipe(::CreateFileW(wide.data(), FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                              nullptr));
    if (pipe) {
      switch (query(pipe.get())) {
        case PipeServer::System: break;
        case PipeServer::Other:
          return std::unexpected(IoError::of(IoError::Kind::Other, fmt::format("{} is served by a process that is not the local system account", name)));
        case PipeServer::Unknown:
          return std::unexpected(IoError::of(IoError::Kind::Other, fmt::format("the server of {} cannot be identified", name)));
      }
      Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event) return std::unexpected(os_io_error(::GetLastError()));
      return PipeClient(std::make_unique<NamedPipe>(std::move(pipe), std::move(event)));
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return std::unexpected(os_io_error(err));
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(IoError::of(IoError::Kind::TimedOut, "pipe busy"));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    ::WaitNamedPipeW(wide.data(), static_cast<DWORD>(std::clamp<long long>(ms, 1, 500)));
  }
}

std::expected<PipeClient, IoError> open_helper_pipe(const std::string& name, std::chrono::nanoseconds timeout) {
  return open_checked_pipe(name, timeout, query_pipe_server);
}

}  // namespace cv::service
