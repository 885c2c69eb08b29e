#include "platform-windows/updates/web_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform-windows/updates/error_text.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {
namespace {

// WinHTTP's own errors (12001 and up) are described in winhttp.dll's message table, not in the
// system's, so that one is asked first.
PlatformError failed(std::string_view call) {
  const DWORD error = ::GetLastError();
  return PlatformError::other(
      fmt::format("{}: {}", call, described_error(error, hresult_from_win32(error), ::GetModuleHandleW(L"winhttp.dll"))));
}

// One WinHTTP handle, closed on drop; a failure to close is of no interest.
struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h) ::WinHttpCloseHandle(h);
  }
};

class WinWebClient final : public WebClient {
public:
  explicit WinWebClient(std::string user_agent) : user_agent_(std::move(user_agent)) {}

  std::expected<HttpResponse, PlatformError> http_get(const std::string& url) override {
    auto target = split_https_url(url);
    if (!target) return std::unexpected(target.error());
    const std::vector<wchar_t> agent = to_wide_nul(user_agent_);
    const std::vector<wchar_t> host = to_wide_nul(target->host);
    const std::vector<wchar_t> path = to_wide_nul(target->path);
    const std::wstring header = to_wide(std::string(kAcceptHeader) + "\r\n");

    // Declared in this order so that they close in the reverse one: request, connect, session.
    InternetHandle session(::WinHttpOpen(agent.data(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h) return std::unexpected(failed("WinHttpOpen"));
    const int t = static_cast<int>(kTimeoutMs);
    if (!::WinHttpSetTimeouts(session.h, t, t, t, t)) return std::unexpected(failed("WinHttpSetTimeouts"));
    InternetHandle connect(::WinHttpConnect(session.h, host.data(), INTERNET_DEFAULT_HTTPS_PORT, 0));
    if (!connect.h) return std::unexpected(failed("WinHttpConnect"));
    // No options: WinHTTP follows redirects itself and, by its default policy, never from https
    // to http; it checks the server's certificate against the system's roots.
    InternetHandle request(::WinHttpOpenRequest(connect.h, L"GET", path.data(), nullptr, WINHTTP_NO_REFERER,
                                                WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request.h) return std::unexpected(failed("WinHttpOpenRequest"));
    if (!::WinHttpSendRequest(request.h, header.c_str(), static_cast<DWORD>(header.size()), WINHTTP_NO_REQUEST_DATA, 0,
                              0, 0))
      return std::unexpected(failed("WinHttpSendRequest"));
    if (!::WinHttpReceiveResponse(request.h, nullptr)) return std::unexpected(failed("WinHttpReceiveResponse"));

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return std::unexpected(failed("WinHttpQueryHeaders"));

    HttpResponse out;
    out.status = status > 65535 ? 0 : static_cast<std::uint16_t>(status);
    for (;;) {
      DWORD available = 0;
      if (!::WinHttpQueryDataAvailable(request.h, &available)) return std::unexpected(failed("WinHttpQueryDataAvailable"));
      if (available == 0) break;
      // Never more than one byte past the cap is held: that byte is enough to know the body is too large.
      const std::size_t room = kMaxBody + 1 - out.body.size();
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(available, room));
      const std::size_t at = out.body.size();
      out.body.resize(at + want);
      DWORD got = 0;
      if (!::WinHttpReadData(request.h, out.body.data() + at, want, &got)) return std::unexpected(failed("WinHttpReadData"));
      out.body.resize(at + got);
      if (out.body.size() > kMaxBody) return std::unexpected(PlatformError::other("response too large"));
    }
    return out;
  }

private:
  std::string user_agent_;
};

}  // namespace

std::unique_ptr<WebClient> make_win_web_client(std::string user_agent) {
  return std::make_unique<WinWebClient>(std::move(user_agent));
}

}  // namespace cv::platform::win
