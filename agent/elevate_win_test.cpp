#include <gtest/gtest.h>

#include "agent/elevate_win.hpp"
#include "agent/runtime.hpp"
#include "platform-windows/win.hpp"

namespace cv::agent {
namespace {

// What the shell was asked, field by field.
struct Asked {
  int calls = 0;
  DWORD mask = 0;
  HWND hwnd = reinterpret_cast<HWND>(1);
  std::wstring verb, file, params;
  bool directory = true;
  int show = -1;
};

ShellExecuteCall recording(Asked& a, BOOL result, DWORD error, HANDLE process) {
  return [&a, result, error, process](SHELLEXECUTEINFOW* info) -> BOOL {
    ++a.calls;
    a.mask = info->fMask;
    a.hwnd = info->hwnd;
    a.verb = info->lpVerb ? info->lpVerb : L"";
    a.file = info->lpFile ? info->lpFile : L"";
    a.params = info->lpParameters ? info->lpParameters : L"";
    a.directory = info->lpDirectory != nullptr;
    a.show = info->nShow;
    info->hProcess = process;
    ::SetLastError(error);
    return result;
  };
}

TEST(ElevatedStart, AsksTheShellForRunasHiddenWithTheSuccessorsParameters) {
  Asked a;
  // A real process handle: the id is read from it (and the handle closed).
  HANDLE self = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  auto pid = start_elevated_through(recording(a, TRUE, 0, self), L"C:\\Programme\\Corvane\\corvane-agent.exe",
                                    "--after-pid 4711");
  ASSERT_TRUE(pid) << pid.error().display();
  EXPECT_EQ(*pid, ::GetCurrentProcessId());
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.mask, 0x140u);
  EXPECT_EQ(a.hwnd, nullptr);
  EXPECT_EQ(a.verb, L"runas");
  EXPECT_EQ(a.file, L"C:\\Programme\\Corvane\\corvane-agent.exe");
  EXPECT_EQ(a.params, L"--after-pid 4711");
  EXPECT_FALSE(a.directory);
  EXPECT_EQ(a.show, SW_HIDE);
}

TEST(ElevatedStart, NoHandleBackIsProcessZero) {
  Asked a;
  auto pid = start_elevated_through(recording(a, TRUE, 0, nullptr), L"a.exe", "--after-pid 1");
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, 0u);
}

// The user declines the prompt: the shell fails with ERROR_CANCELLED, the agent says so in its
// warning and starts the successor with its current rights.
TEST(ElevatedStart, ADeclinedPromptStartsThePlainSuccessor) {
  Asked a;
  const ShellExecuteCall declined = recording(a, FALSE, ERROR_CANCELLED, nullptr);
  auto r = start_elevated_through(declined, L"a.exe", "--after-pid 9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("os error 0xffffffff800704c7: ShellExecuteExW: ", 0), 0u) << r.error().display();

  std::vector<std::string> plain;
  SuccessorSteps s;
  s.own_pid = 9;
  s.own_executable = [] { return std::expected<std::string, platform::PlatformError>("C:\\a.exe"); };
  s.is_elevated = [] { return false; };
  s.start_elevated = [&](const std::string& params) { return start_elevated_through(declined, L"C:\\a.exe", params); };
  s.start_plain = [&](const std::vector<std::string>& args) -> std::expected<std::uint32_t, platform::PlatformError> {
    plain = args;
    return 10u;
  };
  EXPECT_EQ(start_successor(s, true), 0);
  EXPECT_EQ(a.params, L"--after-pid 9");
  EXPECT_EQ(plain, (std::vector<std::string>{"--after-pid", "9"}));
}

// The agent's own steps on Windows carry the prompt: an elevated restart asked from the UI
// reaches the shell.
TEST(ElevatedStart, TheMachineStepsHaveThePrompt) {
  const SuccessorSteps s = machine_successor_steps();
  EXPECT_TRUE(static_cast<bool>(s.start_elevated));
  EXPECT_EQ(s.own_pid, ::GetCurrentProcessId());
}

}  // namespace
}  // namespace cv::agent
