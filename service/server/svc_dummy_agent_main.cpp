// Tests only: stands in for corvane-agent.exe beside the service under wine. Appends its start
// (milliseconds since 1970) and its arguments to dummy-agent.log beside itself, then waits the
// seconds and ends with the code written in dummy-agent.txt ("<seconds> <exit code>"; 3600 0
// when the file is missing).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self);
  dir = dir.substr(0, dir.find_last_of(L'\\') + 1);
  long seconds = 3600, code = 0;
  if (std::ifstream cfg(std::filesystem::path(dir + L"dummy-agent.txt")); cfg) cfg >> seconds >> code;
  {
    std::ofstream log(std::filesystem::path(dir + L"dummy-agent.log"), std::ios::app);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    log << ms << " pid=" << ::GetCurrentProcessId();
    for (int i = 1; i < argc; ++i) log << ' ' << argv[i];
    log << '\n';
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return static_cast<int>(code);
}
