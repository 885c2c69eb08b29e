#include "setup/system_win.hpp"

#include <windows.h>
#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <ctime>
#include <thread>

#include "base/tool_output.hpp"

#include "setup/com_win.hpp"
#include "setup/text.hpp"
#include "setup/version.hpp"

namespace cv::setup {

namespace {

std::unexpected<Error> last_error(const std::string& context) {
  return std::unexpected(Error(context, win_error_text(GetLastError())));
}
std::unexpected<Error> error_code(const std::string& context, DWORD code) {
  return std::unexpected(Error(context, win_error_text(code)));
}

struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

// Tools run with their output captured through pipes, read on two threads so that neither
// stream can fill up and stall the child (read_pipe_until_exit). Files are read to their end.
std::string read_all(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

}  // namespace

std::string win_error_text(unsigned long code) {
  wchar_t* msg = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = n ? trim(from_wide(msg, n)) : std::string("unknown error");
  if (msg) LocalFree(msg);
  char hex[32];
  std::snprintf(hex, sizeof hex, " (0x%08x)", static_cast<unsigned>(hresult_from_win32(code)));
  return text + hex;
}

Result<ToolOutput> WinSetupSystem::run(const std::string& program, const std::vector<std::string>& args) {
  std::string line = quote_argument(program);
  for (const auto& a : args) line += " " + quote_argument(a);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) return last_error("CreatePipe");
  if (!CreatePipe(&err_r, &err_w, &sa, 0)) {
    CloseHandle(out_r);
    CloseHandle(out_w);
    return last_error("CreatePipe");
  }
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = to_wide(line);
  const std::wstring exe = to_wide(program);
  const BOOL started = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                      &si, &pi);
  const DWORD start_error = GetLastError();
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(out_r);
    CloseHandle(err_r);
    return std::unexpected(Error(win_error_text(start_error)));
  }
  ToolOutput result;
  std::thread err_reader([&] { result.err = read_pipe_until_exit(err_r, pi.hProcess); });
  result.out = read_pipe_until_exit(out_r, pi.hProcess);
  err_reader.join();
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  result.exit_code = code;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(out_r);
  CloseHandle(err_r);
  return result;
}

Result<std::optional<std::string>> WinSetupSystem::read_file(const std::string& path) {
  HANDLE h = CreateFileW(to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return std::unexpected(Error(win_error_text(e)));
  }
  std::string data = read_all(h);
  CloseHandle(h);
  return std::optional<std::string>(std::move(data));
}

Status WinSetupSystem::write_file(const std::string& path, const std::string& bytes) {
  HANDLE h = CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(Error(win_error_text(GetLastError())));
  DWORD n = 0;
  const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
  const DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) return std::unexpected(Error(win_error_text(e)));
  return {};
}

Status WinSetupSystem::rename_replace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return std::unexpected(Error(win_error_text(GetLastError())));
  return {};
}

Status WinSetupSystem::remove_file(const std::string& path) { return remove_entry(path); }

bool WinSetupSystem::is_file(const std::string& path) {
  const DWORD a = GetFileAttributesW(to_wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

Status WinSetupSystem::create_dirs(const std::string& path) {
  std::string so_far;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find_first_of("\\/", pos + 1);
    so_far = path.substr(0, pos);
    if (so_far.size() <= 3 && so_far.size() >= 2 && so_far[1] == ':') continue;
    if (!CreateDirectoryW(to_wide(so_far).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return std::unexpected(Error(win_error_text(GetLastError())));
  }
  return {};
}

Status WinSetupSystem::copy_file(const std::string& from, const std::string& to) {
  if (!CopyFileW(to_wide(from).c_str(), to_wide(to).c_str(), FALSE)) return std::unexpected(Error(win_error_text(GetLastError())));
  return {};
}

void WinSetupSystem::remove_dir_if_empty(const std::string& path) { RemoveDirectoryW(to_wide(path).c_str()); }

namespace {

// Marks an open file or folder for deletion; it goes when the handle closes.
BOOL delete_by_handle(HANDLE h) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
}

class WinHeldDir : public SetupSystem::HeldDir {
 public:
  explicit WinHeldDir(HANDLE h) : h_(h) {}
  WinHeldDir(const WinHeldDir&) = delete;
  WinHeldDir& operator=(const WinHeldDir&) = delete;
  ~WinHeldDir() override { CloseHandle(h_); }
  Result<std::vector<SetupSystem::DirEntry>> entries() override {
    std::vector<SetupSystem::DirEntry> out;
    alignas(8) unsigned char buf[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    while (true) {
      if (!GetFileInformationByHandleEx(h_, cls, buf, sizeof buf)) {
        const DWORD e = GetLastError();
        if (e == ERROR_NO_MORE_FILES) return out;
        return std::unexpected(Error(win_error_text(e)));
      }
      cls = FileIdBothDirectoryInfo;
      for (auto* p = buf;;) {
        const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
        const std::string name = from_wide(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (name != "." && name != "..") {
          // The entry's own attributes decide: a reparse point is never entered.
          const DWORD a = info->FileAttributes;
          out.push_back({name, (a & FILE_ATTRIBUTE_REPARSE_POINT) ? SetupSystem::EntryKind::Link
                               : (a & FILE_ATTRIBUTE_DIRECTORY)   ? SetupSystem::EntryKind::Dir
                                                                  : SetupSystem::EntryKind::File});
        }
        if (info->NextEntryOffset == 0) break;
        p += info->NextEntryOffset;
      }
    }
  }
  // A folder that still holds something (a kept setup.log) stays.
  void remove() override { (void)delete_by_handle(h_); }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<SetupSystem::HeldDir>> WinSetupSystem::hold_dir(const std::string& path) {
  // The entry itself, never a link's target; without delete sharing nobody can rename or
  // remove it while it is held.
  HANDLE h = CreateFileW(to_wide(path).c_str(), DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::unique_ptr<HeldDir>();
    return std::unexpected(Error(win_error_text(e)));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    return std::unexpected(Error(win_error_text(e)));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return std::unique_ptr<HeldDir>();
  }
  return std::unique_ptr<HeldDir>(std::make_unique<WinHeldDir>(h));
}

Status WinSetupSystem::remove_entry(const std::string& path) {
  // Opened as the entry itself: a junction or symbolic link is deleted as the link.
  HANDLE h = CreateFileW(to_wide(path).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(Error(win_error_text(e)));
  }
  const BOOL ok = delete_by_handle(h);
  const DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) return std::unexpected(Error(win_error_text(e)));
  return {};
}

std::optional<std::string> WinSetupSystem::env(const std::string& name) {
  wchar_t buf[32768];
  SetLastError(0);
  const DWORD n = GetEnvironmentVariableW(to_wide(name).c_str(), buf, 32768);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  if (n >= 32768) return std::nullopt;
  return from_wide(buf, n);
}

std::string WinSetupSystem::system_dir() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n && n < MAX_PATH ? from_wide(buf, n) : std::string("C:\\Windows\\System32");
}

std::uint64_t WinSetupSystem::now_unix() {
  const std::time_t t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

bool WinSetupSystem::elevated() { return WinSetupHost().process_is_elevated(); }
std::uint32_t WinSetupSystem::process_id() { return GetCurrentProcessId(); }

std::string WinSetupSystem::temp_dir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string t = n ? from_wide(buf, n) : std::string("C:\\Windows\\Temp\\");
  while (t.size() > 3 && (t.back() == '\\' || t.back() == '/')) t.pop_back();
  return t;
}

Result<std::vector<AccessEntry>> WinSetupSystem::access_entries(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = to_wide(path);
  const DWORD rc = GetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                         nullptr, &sd);
  if (rc != ERROR_SUCCESS) return error_code("GetNamedSecurityInfoW", rc);
  std::vector<AccessEntry> out;
  if (!dacl) {
    // No access list at all grants everyone everything.
    out.push_back({"S-1-1-0", 0x10000000, false});
  } else {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      wchar_t* sid_text = nullptr;
      if (!ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid_text)) continue;
      out.push_back({from_wide(sid_text, wcslen(sid_text)), allowed->Mask, (header->AceFlags & INHERIT_ONLY_ACE) != 0});
      LocalFree(sid_text);
    }
  }
  LocalFree(sd);
  return out;
}

Result<std::optional<ServiceInfo>> WinSetupSystem::query_service(const std::string& name) {
  ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.h) return last_error("OpenSCManagerW");
  ScHandle svc{OpenServiceW(scm.h, to_wide(name).c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)};
  if (!svc.h) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return std::optional<ServiceInfo>();
    return last_error("OpenServiceW");
  }
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc.h, &st)) return last_error("QueryServiceStatus");
  ServiceInfo info;
  info.state = st.dwCurrentState == SERVICE_STOPPED ? ServiceState::Stopped
               : st.dwCurrentState == SERVICE_RUNNING ? ServiceState::Running
               : st.dwCurrentState == SERVICE_START_PENDING ? ServiceState::StartPending
               : st.dwCurrentState == SERVICE_STOP_PENDING ? ServiceState::StopPending
                                                           : ServiceState::Other;
  DWORD need = 0;
  QueryServiceConfigW(svc.h, nullptr, 0, &need);
  std::vector<unsigned char> buf(need ? need : sizeof(QUERY_SERVICE_CONFIGW));
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (QueryServiceConfigW(svc.h, cfg, static_cast<DWORD>(buf.size()), &need) && cfg->lpBinaryPathName)
    info.binary_path = from_wide(cfg->lpBinaryPathName, wcslen(cfg->lpBinaryPathName));
  return std::optional(info);
}

Status WinSetupSystem::create_service(const ServiceConfig& c) {
  ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  if (!scm.h) return last_error("OpenSCManagerW");
  ScHandle svc{CreateServiceW(scm.h, to_wide(c.name).c_str(), to_wide(c.display_name).c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              to_wide(c.binary_path).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)};
  if (!svc.h) return std::unexpected(Error(win_error_text(GetLastError())));
  return {};
}

Status WinSetupSystem::change_service_binary(const std::string& name, const std::string& binary_path) {
  ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.h) return last_error("OpenSCManagerW");
  ScHandle svc{OpenServiceW(scm.h, to_wide(name).c_str(), SERVICE_CHANGE_CONFIG)};
  if (!svc.h) return last_error("OpenServiceW");
  if (!ChangeServiceConfigW(svc.h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, to_wide(binary_path).c_str(),
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    return std::unexpected(Error(win_error_text(GetLastError())));
  return {};
}

Status WinSetupSystem::set_service_description(const std::string& name, const std::string& text) {
  ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.h) return last_error("OpenSCManagerW");
  ScHandle svc{OpenServiceW(scm.h, to_wide(name).c_str(), SERVICE_CHANGE_CONFIG)};
  if (!svc.h) return last_error("OpenServiceW");
  std::wstring w = to_wide(text);
  SERVICE_DESCRIPTIONW d{w.data()};
  if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &d)) return last_error("ChangeServiceConfig2W");
  return {};
}

Status WinSetupSystem::set_service_restart_actions(const std::string& name) {
  ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.h) return last_error("OpenSCManagerW");
  ScHandle svc{OpenServiceW(scm.h, to_wide(name).c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START)};
  if (!svc.h) return last_error("OpenServiceW");
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = 86400;
  fa.cActions = 3;
  fa.lpsaActions = actions;
  if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
    return std::unexpected(Error(win_error_text(GetLastError())));
  // An exit with an error code counts as a failure too, not only a crash.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  (void)ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
  return {};
}

Result<bool> WinSetupSystem::start_service(const std::string& name) {
  ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.h) return last_error("OpenSCManagerW");
  ScHandle svc{OpenServiceW(scm.h, to_wide(name).c_str(), SERVICE_START)};
  if (!svc.h) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    return last_error("OpenServiceW");
  }
  if (!StartServiceW(svc.h, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) return last_error("StartServiceW");
  return true;
}

Result<bool> WinSetupSystem::stop_service(const std::string& name) {
  ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.h) return last_error("OpenSCManagerW");
  ScHandle svc{OpenServiceW(scm.h, to_wide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS)};
  if (!svc.h) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    return last_error("OpenServiceW");
  }
  SERVICE_STATUS st{};
  (void)ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
  const ULONGLONG deadline = GetTickCount64() + 15000;
  while (true) {
    if (!QueryServiceStatus(svc.h, &st)) return last_error("QueryServiceStatus");
    if (st.dwCurrentState == SERVICE_STOPPED) return true;
    if (GetTickCount64() > deadline) return fail("service did not stop within 15 s");
    Sleep(250);
  }
}

Result<bool> WinSetupSystem::delete_service(const std::string& name) {
  {
    ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!scm.h) return last_error("OpenSCManagerW");
    ScHandle svc{OpenServiceW(scm.h, to_wide(name).c_str(), SERVICE_QUERY_STATUS)};
    if (!svc.h && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return false;
  }
  (void)stop_service(name);
  ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.h) return last_error("OpenSCManagerW");
  ScHandle svc{OpenServiceW(scm.h, to_wide(name).c_str(), SERVICE_ALL_ACCESS)};
  if (!svc.h) return last_error("OpenServiceW(ALL_ACCESS)");
  if (!DeleteService(svc.h)) return last_error("DeleteService");
  return true;
}

Status WinSetupSystem::create_shortcut(const std::string& path, const std::string& target, const std::string& args,
                                       const std::string& description, const std::string& workdir) {
  IShellLinkW* link = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link));
  if (FAILED(hr) || !link) return error_code("CoCreateInstance(ShellLink)", static_cast<DWORD>(hr));
  auto check = [&](HRESULT r) { return SUCCEEDED(r) ? S_OK : r; };
  hr = check(link->SetPath(to_wide(target).c_str()));
  if (SUCCEEDED(hr)) hr = check(link->SetArguments(to_wide(args).c_str()));
  if (SUCCEEDED(hr)) hr = check(link->SetDescription(to_wide(description).c_str()));
  if (SUCCEEDED(hr) && !workdir.empty()) hr = check(link->SetWorkingDirectory(to_wide(workdir).c_str()));
  if (SUCCEEDED(hr)) hr = check(link->SetIconLocation(to_wide(target).c_str(), 0));
  if (FAILED(hr)) {
    link->Release();
    return std::unexpected(Error(win_error_text(static_cast<DWORD>(hr))));
  }
  IPersistFile* file = nullptr;
  hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  if (SUCCEEDED(hr) && file) {
    hr = file->Save(to_wide(path).c_str(), TRUE);
    file->Release();
  }
  link->Release();
  if (FAILED(hr)) return error_code("IPersistFile::Save", static_cast<DWORD>(hr));
  return {};
}

bool WinSetupHost::process_is_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  const BOOL ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &n);
  CloseHandle(token);
  return ok && e.TokenIsElevated != 0;
}

// Set in this process's environment just before the relaunch, so a copy that inherits it
// knows it is one.
constexpr const wchar_t* kRelaunchedVariable = L"CORVANE_SETUP_RELAUNCHED";

Result<std::uint32_t> WinSetupHost::relaunch_elevated(const std::string& parameters) {
  auto exe = executable_path();
  if (!exe) return std::unexpected(exe.error().context("current_exe"));
  SetEnvironmentVariableW(kRelaunchedVariable, L"1");
  const std::wstring file = to_wide(*exe), params = to_wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return last_error("could not start the elevated process (UAC prompt declined?)");
  if (!info.hProcess || info.hProcess == INVALID_HANDLE_VALUE) return fail("elevated process handle missing");
  DWORD code = 0;
  const bool ok = WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  if (!ok) return fail("waiting for the elevated process failed");
  return static_cast<std::uint32_t>(code);
}

bool WinSetupHost::is_relaunched_copy() {
  wchar_t buf[8];
  const DWORD n = GetEnvironmentVariableW(kRelaunchedVariable, buf, 8);
  return n > 0 && n < 8;
}

void WinSetupHost::write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Status WinSetupHost::com_initialize() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return fail("CoInitializeEx failed: " + win_error_text(static_cast<DWORD>(hr)));
  return {};
}
void WinSetupHost::com_uninitialize() { CoUninitialize(); }

Result<std::string> WinSetupHost::executable_path() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::unexpected(Error(win_error_text(GetLastError())));
  return from_wide(buf.data(), n);
}

Result<std::string> WinSetupHost::current_dir() {
  wchar_t buf[32768];
  const DWORD n = GetCurrentDirectoryW(32768, buf);
  if (n == 0 || n >= 32768) return std::unexpected(Error(win_error_text(GetLastError())));
  return from_wide(buf, n);
}

}  // namespace cv::setup
