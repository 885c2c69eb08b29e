// Tests only: a client of the service and helper pipes for the wine runs, built on the agent's
// own client. Wine cannot tell who serves a pipe, so the server identity check is answered
// here. One line per request:
//   svc-pipe-probe PIPE REQUEST...   ping status sas mic private displays start poll stop
//   svc-pipe-probe --dacl PIPE       the pipe's access list as SDDL
//   svc-pipe-probe --section NAME    a mapping's access list as SDDL and its size in bytes
//   svc-pipe-probe --wait PID        waits (up to 60 s) for the process and prints its exit code
//   svc-pipe-probe --status SERVICE  "state S accepted 0xA exit E" from the service manager
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <variant>

#include "platform-windows/win.hpp"
#include "service/client_win.hpp"
#include "service/codec.hpp"

using namespace cv::service;

namespace {

std::string show(const ServiceResponse& r) {
  if (const auto* p = std::get_if<answer::Pong>(&r)) return fmt::format("Pong {} {}", p->version, p->pid);
  if (std::holds_alternative<answer::Ok>(r)) return "Ok";
  if (const auto* e = std::get_if<answer::Error>(&r)) return fmt::format("Error {} {}", static_cast<int>(e->code), e->text);
  if (const auto* h = std::get_if<answer::HelperStatus>(&r)) {
    return fmt::format("HelperStatus {} {} {}", h->running ? 1 : 0, h->pid, h->session);
  }
  if (std::holds_alternative<answer::SecureStarted>(r)) return "SecureStarted";
  if (std::holds_alternative<answer::SecureFrame>(r)) return "SecureFrame";
  return "SecureNoFrame";
}

std::optional<ServiceRequest> parse(const std::string& s) {
  if (s == "ping") return request::Ping{};
  if (s == "status") return request::QueryStatus{};
  if (s == "sas") return request::SendSas{};
  if (s == "mic") return request::SetCableMic{false, true};
  if (s == "private") return request::MakeNetworkPrivate{};
  if (s == "displays") return request::ActivateRealDisplays{};
  if (s == "start") return request::SecureStart{0, 0, 1024, 768};
  if (s == "poll") return request::SecurePoll{0, 10};
  if (s == "stop") return request::SecureStop{};
  return std::nullopt;
}

std::string dacl_text(HANDLE h);

int dacl(const std::string& pipe) {
  const auto w = cv::platform::win::to_wide_nul(pipe);
  HANDLE h = ::CreateFileW(w.data(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fmt::print("open failed {}\n", ::GetLastError());
    return 1;
  }
  const auto text = dacl_text(h);
  ::CloseHandle(h);
  fmt::print("{}\n", text);
  return text.empty() ? 1 : 0;
}

int section(const std::string& name) {
  const auto w = cv::platform::win::to_wide_nul(name);
  HANDLE h = ::OpenFileMappingW(READ_CONTROL | FILE_MAP_READ, FALSE, w.data());
  if (!h) {
    fmt::print("open failed {}\n", ::GetLastError());
    return 1;
  }
  const auto text = dacl_text(h);
  void* view = ::MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
  MEMORY_BASIC_INFORMATION info{};
  const bool sized = view && ::VirtualQuery(view, &info, sizeof(info)) != 0;
  if (view) ::UnmapViewOfFile(view);
  ::CloseHandle(h);
  fmt::print("{} {}\n", text, sized ? info.RegionSize : 0);
  return text.empty() || !sized ? 1 : 0;
}

// Empty when it cannot be read.
std::string dacl_text(HANDLE h) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL acl = nullptr;
  const DWORD r = ::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr, &sd);
  if (r != ERROR_SUCCESS) return {};
  LPWSTR text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
  std::string out = text ? cv::platform::win::from_wide(text) : std::string();
  if (text) ::LocalFree(text);
  ::LocalFree(sd);
  return out;
}

int wait_exit(unsigned long pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) {
    fmt::print("cannot open {}\n", pid);
    return 1;
  }
  // Held from here on, the process can be waited for even once it has ended: the caller ends it
  // only after this line.
  fmt::print("waiting\n");
  std::fflush(stdout);
  if (::WaitForSingleObject(h, 60000) != WAIT_OBJECT_0) {
    fmt::print("still running\n");
    return 1;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  fmt::print("exit {}\n", code);
  return 0;
}

int service_status(const std::string& name) {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return 1;
  const auto w = cv::platform::win::to_wide_nul(name);
  SC_HANDLE svc = ::OpenServiceW(scm, w.data(), SERVICE_QUERY_STATUS);
  SERVICE_STATUS st{};
  const bool ok = svc && ::QueryServiceStatus(svc, &st);
  if (svc) ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);
  if (!ok) return 1;
  fmt::print("state {} accepted 0x{:x} exit {}\n", st.dwCurrentState, st.dwControlsAccepted, st.dwWin32ExitCode);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string first = argv[1];
  if (first == "--dacl") return dacl(argv[2]);
  if (first == "--section") return section(argv[2]);
  if (first == "--status") return service_status(argv[2]);
  if (first == "--wait") return wait_exit(std::stoul(argv[2]));
  auto client = open_checked_pipe(first, std::chrono::seconds(5), [](HANDLE) { return PipeServer::System; });
  if (!client) {
    fmt::print("open failed: {}\n", client.error().display());
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    auto req = parse(argv[i]);
    if (!req) return 2;
    auto r = helper_pipe_request(*client, *req, std::chrono::seconds(10));
    if (!r) {
      fmt::print("failed: {}\n", r.error().display());
      return 1;
    }
    fmt::print("{}\n", show(*r));
  }
  return 0;
}
