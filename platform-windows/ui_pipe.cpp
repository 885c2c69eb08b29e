#include "platform-windows/ui_pipe.hpp"

#include <asio/async_result.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include "platform-windows/win.hpp"

namespace cv::platform::win {

namespace {

constexpr DWORD kBufferSize = 65536;

bool is_end(const std::error_code& ec) {
  return ec == asio::error::eof || ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED ||
         ec.value() == ERROR_HANDLE_EOF;
}

IoError io_error(const std::error_code& ec) {
  IoError e;
  e.kind = ec.value() == ERROR_NO_DATA || ec == asio::error::broken_pipe ? IoError::Kind::BrokenPipe : IoError::Kind::Other;
  e.os_code = ec.value();
  e.message = ec.message();
  return e;
}

class PipeStream final : public UiPipeStream {
public:
  explicit PipeStream(asio::windows::stream_handle h) : h_(std::move(h)) {}

  asio::awaitable<std::expected<std::size_t, IoError>> async_read_some(std::span<std::byte> buf) override {
    std::error_code ec;
    const std::size_t n =
        co_await h_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec && is_end(ec)) co_return 0;
    if (ec) co_return std::unexpected(io_error(ec));
    co_return n;
  }

  asio::awaitable<std::expected<std::size_t, IoError>> async_write_some(std::span<const std::byte> buf) override {
    std::error_code ec;
    const std::size_t n =
        co_await h_.async_write_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec && is_end(ec)) co_return std::unexpected(IoError::of(IoError::Kind::BrokenPipe));
    if (ec) co_return std::unexpected(io_error(ec));
    co_return n;
  }

  void close() override {
    std::error_code ec;
    h_.close(ec);
  }

private:
  asio::windows::stream_handle h_;
};

// Waits for a client on a server instance with an overlapped ConnectNamedPipe; a client that
// connected before the wait counts as connected. Cancelling the awaiting coroutine cancels it.
asio::awaitable<std::error_code> connect_client(asio::windows::stream_handle& h) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(std::error_code, std::size_t)>(
      [&h](auto handler) {
        const HANDLE native = h.native_handle();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([native](asio::cancellation_type) { ::CancelIoEx(native, nullptr); });
        asio::windows::overlapped_ptr op(h.get_executor(), std::move(handler));
        const BOOL ok = ::ConnectNamedPipe(native, op.get());
        const DWORD err = ::GetLastError();
        if (!ok && err == ERROR_PIPE_CONNECTED) {
          op.complete(std::error_code(), 0);
        } else if (!ok && err != ERROR_IO_PENDING) {
          op.complete(std::error_code(static_cast<int>(err), asio::error::get_system_category()), 0);
        } else {
          op.release();
        }
      },
      token);
  (co_await asio::this_coro::cancellation_state).slot().clear();
  co_return ec;
}

class NamedPipeEndpoint final : public UiPipeEndpoint {
public:
  NamedPipeEndpoint(asio::any_io_executor ex, std::string name) : ex_(std::move(ex)), name_(std::move(name)) {}

  // Without the user's SID there is no access list, and no instance is made: the pipe is never
  // created with the default security of the process.
  std::expected<void, PlatformError> prepare_access() override {
    auto sid = own_user_sid();
    if (!sid) return std::unexpected(sid.error());
    std::string sddl = user_and_system_sddl(*sid);
    if (auto sd = SecurityDescriptor::from_sddl(sddl); !sd) return std::unexpected(sd.error());
    sddl_ = std::move(sddl);
    return {};
  }

  std::expected<void, PlatformError> create_instance() override {
    if (sddl_.empty()) return std::unexpected(PlatformError::other("the pipe's access control is not set up"));
    auto sd = SecurityDescriptor::from_sddl(sddl_);
    if (!sd) return std::unexpected(sd.error());
    SECURITY_ATTRIBUTES sa = sd->attributes();
    const auto wide = to_wide_nul(name_);
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    // Until one instance exists, refuse a name that another process already serves.
    if (first_) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE h = ::CreateNamedPipeW(wide.data(), open_mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error("CreateNamedPipeW"));
    first_ = false;
    pending_ = Handle(h);
    return {};
  }

  asio::awaitable<std::expected<std::unique_ptr<UiPipeStream>, IoError>> wait_for_client() override {
    if (!pending_) co_return std::unexpected(IoError::of(IoError::Kind::Other, "no pipe instance"));
    asio::windows::stream_handle h(ex_);
    std::error_code ec;
    h.assign(pending_.get(), ec);
    if (ec) co_return std::unexpected(io_error(ec));
    pending_.release();
    ec = co_await connect_client(h);
    if (ec) {
      std::error_code ignored;
      h.close(ignored);
      co_return std::unexpected(io_error(ec));
    }
    co_return std::make_unique<PipeStream>(std::move(h));
  }

private:
  asio::any_io_executor ex_;
  std::string name_;
  std::string sddl_;
  bool first_ = true;
  Handle pending_;
};

}  // namespace

std::unique_ptr<UiPipeEndpoint> make_ui_pipe_endpoint(asio::any_io_executor ex, std::string pipe_name) {
  return std::make_unique<NamedPipeEndpoint>(std::move(ex), std::move(pipe_name));
}

asio::awaitable<std::error_code> connect_pipe_client(asio::windows::stream_handle& h) { co_return co_await connect_client(h); }

std::unique_ptr<UiPipeStream> make_pipe_stream(asio::windows::stream_handle h) {
  return std::make_unique<PipeStream>(std::move(h));
}

}  // namespace cv::platform::win
