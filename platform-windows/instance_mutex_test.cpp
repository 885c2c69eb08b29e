#include "platform-windows/instance_mutex.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace cv::platform::win {
namespace {

std::string unique_name(const char* what) {
  return "Local\\cv-test-" + std::to_string(::GetCurrentProcessId()) + "-" + what;
}

// Runs the probe next to this test program and returns its exit code.
int run_probe(const std::string& args) {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::filesystem::path probe = std::filesystem::path(std::wstring(self, n)).parent_path() / L"cv_win_probe.exe";
  std::wstring cmd = L"\"" + probe.wstring() + L"\" " + to_wide(args);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(probe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  ::CloseHandle(pi.hThread);
  Handle process(pi.hProcess);
  if (::WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) return -2;
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

TEST(WinInstanceMutex, ASecondAcquireFindsItHeldUntilItIsClosed) {
  const auto name = unique_name("same");
  auto first = acquire_instance_mutex(name);
  ASSERT_TRUE(first.has_value()) << first.error().error.display();
  auto second = acquire_instance_mutex(name);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().already_running);
  first->reset();
  auto third = acquire_instance_mutex(name);
  EXPECT_TRUE(third.has_value());
}

TEST(WinInstanceMutex, AnotherProcessIsExcludedWhileThisOneHoldsIt) {
  const auto name = unique_name("cross");
  EXPECT_EQ(run_probe("mutex " + name), 0);  // free: the probe takes it and ends, which drops it
  auto held = acquire_instance_mutex(name);
  ASSERT_TRUE(held.has_value()) << held.error().error.display();
  EXPECT_EQ(run_probe("mutex " + name), 3);
  held->reset();
  EXPECT_EQ(run_probe("mutex " + name), 0);
}

// A name that cannot be a mutex (it names another kind of object) is an error, not a running
// agent.
TEST(WinInstanceMutex, FailureToCreateIsAnErrorNotAlreadyRunning) {
  const auto name = unique_name("event");
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, to_wide_nul(name).data()));
  ASSERT_TRUE(event);
  auto m = acquire_instance_mutex(name);
  ASSERT_FALSE(m.has_value());
  EXPECT_FALSE(m.error().already_running);
  EXPECT_TRUE(m.error().error.text.starts_with("CreateMutexW: ")) << m.error().error.text;
}

}  // namespace
}  // namespace cv::platform::win
