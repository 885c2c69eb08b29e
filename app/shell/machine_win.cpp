// The Windows side of the app's machine steps: the agent's named pipe (with its server's user
// checked before anything is sent), the scheduled task and the program beside the app,
// Explorer and the default handler of addresses, and the local application data folder.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>

#include <asio/windows/stream_handle.hpp>
#include <fmt/format.h>

#include "app/shell/app_log.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/machine.hpp"
#include "base/tool_output.hpp"
#include "base/utf8.hpp"
#include "platform-windows/win.hpp"

namespace cv::app {

namespace fs = std::filesystem;
namespace win = platform::win;

std::string app_pipe_name() { return "\\\\.\\pipe\\corvane-ui"; }

namespace {

// The user of the pipe's server process. Wine answers pid 0 for every pipe; real Windows
// never does, so pid 0 is "cannot tell" and refused, unless the environment says to accept
// exactly that answer (the wine test lane; it cannot turn another user's server into ours).
PeerUser real_server_user(void* pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return {false, win::last_os_error("GetNamedPipeServerProcessId").display()};
  if (pid == 0) {
    const char* v = std::getenv("CORVANE_PIPE_SERVER_UNKNOWN");
    if (v && std::string_view(v) == "accept") return {true, {}};
    return {false, "the pipe's server process is not known"};
  }
  auto theirs = win::process_user_sid(pid);
  auto ours = win::own_user_sid();
  if (!theirs || !ours) return {false, "the pipe server's user cannot be read"};
  if (*theirs != *ours) return {false, fmt::format("the agent pipe is served by {}, not by this user", *theirs)};
  return {true, {}};
}

PeerCheck g_check = real_server_user;

std::string quote_arg(const std::string& a) {
  // The rules of CommandLineToArgvW: backslashes double only before a quote.
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') out.append(slashes * 2 + 1, '\\');
    else out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::expected<void, std::string> create_process(const std::wstring& program, std::wstring cmdline, DWORD flags) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.empty() ? nullptr : program.c_str(), cmdline.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        nullptr, &si, &pi)) {
    return std::unexpected(win::system_message(win::hresult_from_win32(::GetLastError())));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

class WinStarter final : public AgentStarter {
public:
  bool run_task() override {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!::CreatePipe(&rd, &wr, &sa, 0)) return false;
    ::SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
    si.hStdInput = nullptr;
    PROCESS_INFORMATION pi{};
    // By its full path: a bare name is looked up in the app's and the current folder first.
    wchar_t sys[MAX_PATH];
    const UINT sys_len = ::GetSystemDirectoryW(sys, MAX_PATH);
    if (sys_len == 0 || sys_len >= MAX_PATH) {
      ::CloseHandle(rd);
      ::CloseHandle(wr);
      return false;
    }
    const std::wstring exe = std::wstring(sys, sys_len) + L"\\schtasks.exe";
    std::wstring cmd = L"\"" + exe + L"\" /run /tn \"Corvane Agent\"";
    const BOOL ok = ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    const DWORD err = ::GetLastError();
    ::CloseHandle(wr);
    if (!ok) {
      ::CloseHandle(rd);
      applog::debug(kIpcTarget, fmt::format("schtasks not available: {}", win::system_message(win::hresult_from_win32(err))));
      return false;
    }
    const std::string out = read_pipe_until_exit(rd, pi.hProcess);
    ::CloseHandle(rd);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    if (code == 0) return true;
    auto trim = [](std::string s) {
      const auto b = s.find_first_not_of(" \t\r\n");
      const auto e = s.find_last_not_of(" \t\r\n");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    // Both streams share one pipe here, so the text is given once.
    applog::info(kIpcTarget, "schtasks /run failed", "code", code, "stderr", std::string(), "stdout", trim(to_valid_utf8(out)));
    return false;
  }

  bool pipe_exists() override {
    const auto name = win::to_wide_nul(app_pipe_name());
    return ::GetFileAttributesW(name.data()) != INVALID_FILE_ATTRIBUTES;
  }

  std::optional<fs::path> own_folder() override {
    std::wstring buf(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    return fs::path(buf).parent_path();
  }

  bool program_exists(const fs::path& p) override { return ::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

  std::expected<void, std::string> start_program(const fs::path& p) override {
    return create_process(p.wstring(), L"\"" + p.wstring() + L"\"", CREATE_NO_WINDOW | DETACHED_PROCESS);
  }

  std::string program_name() const override { return "corvane-agent.exe"; }
};

class WinLauncher final : public Launcher {
public:
  std::expected<void, std::string> start(const std::string& program, const std::vector<std::string>& args) override {
    std::string cmd = quote_arg(program);
    for (const auto& a : args) cmd += " " + a;
    return create_process(win::to_wide(program), win::to_wide(cmd), 0);
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    sei.fMask = SEE_MASK_NOASYNC;
    const auto w = win::to_wide(url);
    sei.lpVerb = L"open";
    sei.lpFile = w.c_str();
    sei.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&sei)) return std::unexpected(win::system_message(win::hresult_from_win32(::GetLastError())));
    return {};
  }
  std::expected<void, std::string> open_folder(const std::string& path) override { return explorer(explorer_argument(path, true)); }
  std::expected<void, std::string> reveal(const std::string& path, bool is_directory) override {
    return explorer(explorer_argument(path, is_directory));
  }

private:
  std::expected<void, std::string> explorer(const std::string& argument) {
    return create_process(L"", win::to_wide("explorer.exe " + argument), 0);
  }
};

}  // namespace

void set_pipe_server_check(PeerCheck check) { g_check = check ? check : real_server_user; }

OpenResult open_agent_pipe(const asio::any_io_executor& ex, const std::string& pipe_name) {
  const auto name = win::to_wide_nul(pipe_name);
  HANDLE raw = ::CreateFileW(name.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_PIPE_BUSY) return std::unexpected(OpenError{OpenError::Kind::Busy, {}});
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_DRIVE ||
        err == ERROR_BAD_NETPATH || err == ERROR_BAD_NET_NAME) {
      return std::unexpected(OpenError{OpenError::Kind::NotFound, {}});
    }
    return std::unexpected(OpenError{OpenError::Kind::Other, win::system_message(win::hresult_from_win32(err))});
  }
  if (const PeerUser who = g_check(raw); !who.same) {
    ::CloseHandle(raw);
    return std::unexpected(OpenError{OpenError::Kind::Other, who.why});
  }
  asio::windows::stream_handle h(ex);
  std::error_code ec;
  h.assign(raw, ec);
  if (ec) {
    ::CloseHandle(raw);
    return std::unexpected(OpenError{OpenError::Kind::Other, ec.message()});
  }
  return std::make_unique<agent::StreamClientPipe<asio::windows::stream_handle>>(std::move(h));
}

std::unique_ptr<AgentStarter> make_agent_starter(const std::string&) { return std::make_unique<WinStarter>(); }
std::unique_ptr<Launcher> make_system_launcher() { return std::make_unique<WinLauncher>(); }

std::optional<fs::path> local_app_data() {
  PWSTR p = nullptr;
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &p))) return std::nullopt;
  fs::path out(p);
  ::CoTaskMemFree(p);
  return out;
}

}  // namespace cv::app
