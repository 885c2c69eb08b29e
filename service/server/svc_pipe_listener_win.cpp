// Named pipes: each instance made with the descriptor of its access, overlapped, registered with
// the runtime; a changed access is also put on the pipe object, whose security the system takes
// from the first instance for every later one.
#include "service/server/svc_pipe_listener.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include "platform-windows/ui_pipe.hpp"
#include "platform-windows/win.hpp"
#include "service/server/svc_os_win.hpp"

namespace cv::service {

namespace pw = cv::platform::win;

namespace {

constexpr DWORD kBufferSize = 65536;

IoError io_error(const std::error_code& ec) {
  IoError e;
  e.kind = IoError::Kind::Other;
  e.os_code = ec.value();
  e.message = ec.message();
  return e;
}

std::expected<PSECURITY_DESCRIPTOR, std::string> descriptor(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const auto w = pw::to_wide_nul(sddl);
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(w.data(), SDDL_REVISION_1, &sd, nullptr)) {
    return std::unexpected(fmt::format("SDDL '{}': {}", sddl, win::last_error_text()));
  }
  return sd;
}

class NamedPipeInstance final : public PipeInstance {
public:
  NamedPipeInstance(asio::any_io_executor ex, HANDLE h) : h_(ex) { h_.assign(h); }
  ~NamedPipeInstance() override {
    std::error_code ec;
    h_.close(ec);
  }
  asio::awaitable<std::expected<std::unique_ptr<platform::UiPipeStream>, IoError>> connect() override {
    const auto ec = co_await pw::connect_pipe_client(h_);
    if (ec) co_return std::unexpected(io_error(ec));
    co_return pw::make_pipe_stream(std::move(h_));
  }
  std::expected<void, std::string> apply_access(const PipeAccess& access) override {
    auto sd = descriptor(build_pipe_sddl(access));
    if (!sd) return std::unexpected(sd.error());
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    std::expected<void, std::string> out;
    if (!::GetSecurityDescriptorDacl(*sd, &present, &dacl, &defaulted)) {
      out = std::unexpected(win::last_error_text());
    } else {
      const DWORD r = ::SetSecurityInfo(h_.native_handle(), SE_KERNEL_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, dacl, nullptr);
      if (r != ERROR_SUCCESS) out = std::unexpected(fmt::format("SetSecurityInfo: {}", win::error_text(r)));
    }
    ::LocalFree(*sd);
    return out;
  }

private:
  asio::windows::stream_handle h_;
};

class NamedPipeListener final : public PipeListener {
public:
  NamedPipeListener(asio::any_io_executor ex, std::string name) : ex_(std::move(ex)), name_(std::move(name)) {}
  std::expected<std::unique_ptr<PipeInstance>, std::string> create_instance(bool first,
                                                                          const PipeAccess& access) override {
    auto sd = descriptor(build_pipe_sddl(access));
    if (!sd) return std::unexpected(sd.error());
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), *sd, FALSE};
    const auto wide = pw::to_wide_nul(name_);
    // WRITE_DAC: a later user change is put on the pipe through this handle.
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | WRITE_DAC;
    if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE h = ::CreateNamedPipeW(wide.data(), open_mode,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &sa);
    const DWORD err = ::GetLastError();
    ::LocalFree(*sd);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::error_text(err));
    try {
      return std::make_unique<NamedPipeInstance>(ex_, h);
    } catch (const std::system_error& e) {
      ::CloseHandle(h);
      return std::unexpected(std::string(e.what()));
    }
  }

private:
  asio::any_io_executor ex_;
  std::string name_;
};

}  // namespace

std::unique_ptr<PipeListener> make_pipe_listener(asio::any_io_executor ex, std::string pipe_name) {
  return std::make_unique<NamedPipeListener>(std::move(ex), std::move(pipe_name));
}

}  // namespace cv::service
