#include "service/server/svc_os_win.hpp"

#include <windows.h>
#include <sddl.h>
#include <aclapi.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/command_line.hpp"
#include "base/log.hpp"
#include "camera/section.hpp"
#include "platform-windows/profile_fs.hpp"
#include "platform-windows/system_info.hpp"
#include "platform-windows/win.hpp"

namespace cv::service::win {

namespace pw = cv::platform::win;

namespace {

constexpr std::string_view kLaunchTarget = "corvane_service::launch";

class ProcessHandle final : public ChildHandle {
public:
  explicit ProcessHandle(HANDLE h) : h(h) {}
  ~ProcessHandle() override {
    if (h) ::CloseHandle(h);
  }
  HANDLE h;
};

HANDLE handle_of(ChildHandle& c) { return static_cast<ProcessHandle&>(c).h; }

std::optional<std::string> token_user_sid(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return std::nullopt;
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return std::nullopt;
  std::string out = pw::from_wide(text);
  ::LocalFree(text);
  return out;
}

struct UserToken {
  pw::Handle token;
  bool elevated = false;
};

std::expected<UserToken, std::string> query_user_token(std::uint32_t session) {
  HANDLE t = nullptr;
  if (!::WTSQueryUserToken(session, &t)) return std::unexpected(last_error_text());
  pw::Handle user(t);
  TOKEN_ELEVATION_TYPE type{};
  DWORD len = 0;
  if (!::GetTokenInformation(user.get(), TokenElevationType, &type, sizeof(type), &len)) {
    return std::unexpected(last_error_text());
  }
  if (type != TokenElevationTypeLimited) return UserToken{std::move(user), type == TokenElevationTypeFull};
  TOKEN_LINKED_TOKEN linked{};
  if (!::GetTokenInformation(user.get(), TokenLinkedToken, &linked, sizeof(linked), &len)) {
    return std::unexpected(last_error_text());
  }
  pw::Handle lt(linked.LinkedToken);
  HANDLE primary = nullptr;
  if (!::DuplicateTokenEx(lt.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
    return std::unexpected(last_error_text());
  }
  return UserToken{pw::Handle(primary), true};
}

std::expected<LaunchedChild, std::string> create_process_as_user(HANDLE token, const std::filesystem::path& program,
                                                                 const std::vector<std::string>& args,
                                                                 std::string_view desktop, void* env) {
  // From the path's own UTF-16 form: the narrow form is the code page's, which an install
  // folder's name may not fit.
  auto cmd = pw::to_wide_nul(build_windows_command_line(pw::from_wide(program.native()), args));
  std::wstring app = program.native();
  auto desk = pw::to_wide_nul(desktop);
  std::wstring dir = program.parent_path().native();
  const bool no_dir = dir.empty();
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.lpDesktop = desk.data();
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW;
  if (env) flags |= CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessAsUserW(token, app.data(), cmd.data(), nullptr, nullptr, FALSE, flags, env,
                              no_dir ? nullptr : dir.data(), &si, &pi)) {
    return std::unexpected(last_error_text());
  }
  ::CloseHandle(pi.hThread);
  return LaunchedChild{std::make_unique<ProcessHandle>(pi.hProcess), pi.dwProcessId};
}

}  // namespace

std::string error_text(std::uint32_t error) {
  const auto hr = pw::hresult_from_win32(error);
  const auto msg = pw::system_message(hr);
  const auto code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr));
  return msg.empty() ? code : fmt::format("{} ({})", msg, code);
}

std::string last_error_text() { return error_text(::GetLastError()); }

void enable_launch_privileges() {
  for (const wchar_t* name : {L"SeTcbPrivilege", L"SeAssignPrimaryTokenPrivilege", L"SeIncreaseQuotaPrivilege"}) {
    const auto text = pw::from_wide(name);
    LUID luid{};
    if (!::LookupPrivilegeValueW(nullptr, name, &luid)) {
      CV_LOG_DEBUG(kLaunchTarget, fmt::format("cannot enable {}: {}", text, last_error_text()));
      continue;
    }
    HANDLE t = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &t)) {
      CV_LOG_DEBUG(kLaunchTarget, fmt::format("cannot enable {}: {}", text, last_error_text()));
      continue;
    }
    pw::Handle token(t);
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Luid = luid;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr)) {
      CV_LOG_DEBUG(kLaunchTarget, fmt::format("cannot enable {}: {}", text, last_error_text()));
    }
  }
}

std::filesystem::path service_data_dir() { return pw::machine_data_dir(); }

std::filesystem::path logon_profile_identity_path() {
  return service_data_dir() / "logon" / "config" / "identity.bin";
}

std::optional<std::filesystem::path> own_program_path() {
  std::vector<wchar_t> buf(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::nullopt;
  return std::filesystem::path(std::wstring(buf.data(), n));
}

std::optional<std::string> own_user_sid() {
  HANDLE t = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t)) return std::nullopt;
  pw::Handle token(t);
  return token_user_sid(token.get());
}

namespace {

// SYSTEM, Administrators, or the account the service runs as (the system account on Windows).
std::expected<void, std::string> trusted_owner(const std::filesystem::path& p) {
  auto owned = pw::is_owned_by_system_or_admins(p);
  if (!owned) return std::unexpected(owned.error().display());
  if (*owned) return {};
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = p.native();
  std::optional<std::string> owner_text;
  if (::GetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                              &sd) == ERROR_SUCCESS) {
    LPWSTR text = nullptr;
    if (::ConvertSidToStringSidW(owner, &text)) {
      owner_text = pw::from_wide(text);
      ::LocalFree(text);
    }
    ::LocalFree(sd);
  }
  if (owner_text && owner_text == own_user_sid()) return {};
  return std::unexpected(fmt::format("{} is not owned by SYSTEM, Administrators or this account", pw::from_wide(p.native())));
}

}  // namespace

std::expected<void, std::string> check_service_folder(const std::filesystem::path& base,
                                                      const std::filesystem::path& folder) {
  if (auto r = pw::refuse_links(base, folder); !r) return std::unexpected(r.error().display());
  if (auto r = trusted_owner(base); !r) return r;
  return trusted_owner(folder);
}

std::expected<void, std::string> write_service_file(const std::filesystem::path& path, std::string_view text) {
  const auto base = service_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (auto r = check_service_folder(base, path.parent_path()); !r) return r;
  if (auto r = write_file_atomic(path, text); !r) return std::unexpected(r.error().message());
  return {};
}

WinSupervisorOs::WinSupervisorOs(std::string camera_section) : camera_section_(std::move(camera_section)) {}
WinSupervisorOs::WinSupervisorOs() : WinSupervisorOs(camera::default_section_name()) {}

std::uint32_t WinSupervisorOs::active_console_session() { return ::WTSGetActiveConsoleSessionId(); }

std::optional<std::string> WinSupervisorOs::session_user_name(std::uint32_t session) {
  return pw::session_user_name(session);
}

std::optional<std::string> WinSupervisorOs::session_user_sid(std::uint32_t session) {
  HANDLE t = nullptr;
  if (!::WTSQueryUserToken(session, &t)) return std::nullopt;
  pw::Handle token(t);
  return token_user_sid(token.get());
}

std::expected<LaunchedAgent, std::string> WinSupervisorOs::launch_agent_in_session(
    std::uint32_t session, const std::filesystem::path& program) {
  auto user = query_user_token(session);
  if (!user) return std::unexpected(user.error());
  void* env = nullptr;
  std::expected<LaunchedChild, std::string> r;
  if (::CreateEnvironmentBlock(&env, user->token.get(), FALSE)) {
    r = create_process_as_user(user->token.get(), program, {}, "winsta0\\default", env);
    ::DestroyEnvironmentBlock(env);
  } else {
    r = create_process_as_user(user->token.get(), program, {}, "winsta0\\default", nullptr);
  }
  if (!r) return std::unexpected(r.error());
  return LaunchedAgent{std::move(*r), user->elevated};
}

std::expected<LaunchedChild, std::string> WinSupervisorOs::launch_on_winlogon(std::uint32_t session,
                                                                             const std::filesystem::path& program,
                                                                             const std::vector<std::string>& args) {
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), 0x18B, &own)) return std::unexpected(last_error_text());
  pw::Handle own_token(own);
  HANDLE dup = nullptr;
  if (!::DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &dup)) {
    return std::unexpected(last_error_text());
  }
  pw::Handle token(dup);
  DWORD s = session;
  if (!::SetTokenInformation(token.get(), TokenSessionId, &s, sizeof(s))) return std::unexpected(last_error_text());
  own_token.reset();
  return create_process_as_user(token.get(), program, args, "winsta0\\winlogon", nullptr);
}

std::optional<std::uint32_t> WinSupervisorOs::find_agent_in_session(std::string_view image, std::uint32_t session) {
  pw::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return std::nullopt;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    if (!pw::ascii_iequal(pw::from_wide_buffer(e.szExeFile, MAX_PATH), image)) continue;
    DWORD s = 0;
    if (::ProcessIdToSessionId(e.th32ProcessID, &s) && s == session) return e.th32ProcessID;
  }
  return std::nullopt;
}

ChildPtr WinSupervisorOs::open_process(std::uint32_t pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return nullptr;
  return std::make_unique<ProcessHandle>(h);
}

bool WinSupervisorOs::mutex_exists(std::string_view name) {
  const auto w = pw::to_wide_nul(name);
  HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, w.data());
  if (h) {
    ::CloseHandle(h);
    return true;
  }
  return ::GetLastError() == ERROR_ACCESS_DENIED;
}

bool WinSupervisorOs::file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::expected<std::filesystem::path, std::string> WinSupervisorOs::own_executable() {
  if (auto p = own_program_path()) return *p;
  return std::unexpected(last_error_text());
}

std::uint32_t WinSupervisorOs::own_pid() { return ::GetCurrentProcessId(); }

std::optional<std::uint32_t> WinSupervisorOs::exit_code(ChildHandle& child) {
  const HANDLE h = handle_of(child);
  if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(h, &code)) return std::nullopt;
  return code;
}

void WinSupervisorOs::terminate(ChildHandle& child, std::uint32_t code) { ::TerminateProcess(handle_of(child), code); }

void WinSupervisorOs::wait(ChildHandle& child, std::chrono::milliseconds limit) {
  ::WaitForSingleObject(handle_of(child), static_cast<DWORD>(limit.count()));
}

std::expected<HeldPtr, std::string> WinSupervisorOs::hold_camera_section(std::string_view user_sid) {
  struct Held final : HeldObject {
    explicit Held(camera::CameraSection s) : section(std::move(s)) {}
    camera::CameraSection section;
  };
  auto s = camera::CameraSection::create_for_user(camera_section_, user_sid);
  if (!s) {
    if (s.error().code == 0) return std::unexpected(s.error().message);
    return std::unexpected(fmt::format("{} (0x{:08X})", s.error().message, static_cast<std::uint32_t>(s.error().code)));
  }
  return std::make_unique<Held>(std::move(*s));
}

}  // namespace cv::service::win
