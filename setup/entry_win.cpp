#include "setup/entry_win.hpp"
#include "setup/file_filter.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "setup/cli.hpp"
#include "setup/com_win.hpp"
#include "setup/dispatch.hpp"
#include "setup/objects.hpp"
#include "setup/system_win.hpp"
#include "setup/text.hpp"

namespace cv::setup {
namespace {

// A log file opened without following a link: a planted link or a second name of another
// file would let a user aim our appends, made as an administrator, elsewhere.
HANDLE open_log_file(const std::string& path) {
  if (auto parent = win_parent(path)) (void)WinSetupSystem().create_dirs(*parent);
  HANDLE h = CreateFileW(to_wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      info.nNumberOfLinks > 1) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

// %ProgramData%\velmora\Corvane with logs and logon, SYSTEM and Administrators only, made
// before anything is written there.
void protect_machine_folder(const std::string& program_data) {
  const std::string top = win_join(win_join(program_data, "velmora"), "Corvane");
  WinSetupSystem sys;
  for (const char* sub : {"logs", "logon"}) (void)sys.create_dirs(win_join(top, sub));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(to_wide(kMachineDataSddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  PSID admins = nullptr;
  ConvertStringSidToSidW(L"S-1-5-32-544", &admins);
  std::wstring w = to_wide(top);
  SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        admins, nullptr, dacl, nullptr);
  if (admins) LocalFree(admins);
  LocalFree(sd);
}

std::string utc_now() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  SYSTEMTIME st;
  FileTimeToSystemTime(&ft, &st);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%06uZ", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond, static_cast<unsigned>((t.QuadPart / 10) % 1000000));
  return buf;
}

class WinOutput : public Output {
 public:
  WinOutput(bool quiet, bool colour, std::vector<HANDLE> files, log::Filter file_filter)
      : quiet_(quiet), colour_(colour), files_(std::move(files)), file_filter_(std::move(file_filter)) {}
  void stdout_line(const std::string& line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void log(Level level, const std::string& target, const std::string& message) override {
    if (level >= (quiet_ ? Level::Warn : Level::Info)) {
      const std::string line = console_line(level, message, colour_);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    if (!file_admits(file_filter_, target, level)) return;
    const std::string line = file_line(utc_now(), level, target, message);
    for (HANDLE h : files_) {
      DWORD n = 0;
      (void)WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
    }
  }

 private:
  bool quiet_, colour_;
  std::vector<HANDLE> files_;
  log::Filter file_filter_;
};

}  // namespace


int setup_main(SetupHost& host) {
  // DLLs only from the system folder: nothing planted beside the setup program loads into it.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(utf16_units_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]), wcslen(argv[i]))));
  LocalFree(argv);

  const ParseOutcome parsed = parse_cli(args);
  if (!parsed.cli) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exit_code;
  }
  const Cli& cli = *parsed.cli;
  WinSetupSystem sys;
  WinNetworkList nets;

  const auto no_colour = sys.env("NO_COLOR");
  const bool colour = !no_colour || no_colour->empty();
  std::vector<HANDLE> files;
  std::optional<std::string> details;
  std::vector<std::string> candidates;
  if (auto pd = sys.env("ProgramData")) {
    if (host.process_is_elevated()) protect_machine_folder(*pd);
    candidates.push_back(win_join(win_join(win_join(win_join(*pd, "velmora"), "Corvane"), "logs"), "setup.log"));
  }
  if (auto local = user_data_dir(sys)) candidates.push_back(win_join(win_join(*local, "logs"), "setup.log"));
  for (const auto& c : candidates)
    if (HANDLE h = open_log_file(c)) {
      files.push_back(h);
      if (!details) details = c;
    }
  WinOutput out(cli.quiet, colour, files, setup_file_filter(sys.env(log::kFilterEnvVar)));
  sys.set_output(&out);
  const auto result = run_setup_command(host, sys, nets, out, cli, args);
  return finish_setup(host, out, cli, result, details);
}

}  // namespace cv::setup
