// Stand-in for corvane-agent.exe in the setup tool's wine scenario: "--unregister-camera"
// succeeds as the agent's does; "--print-args" prints each argument on a line of its own, so
// that the scenario can check how an argument survives the Windows command line.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc >= 2 && std::wcscmp(argv[1], L"--unregister-camera") == 0) {
    std::puts("Corvane Kamera removed");
    return 0;
  }
  if (argc >= 2 && std::wcscmp(argv[1], L"--print-args") == 0) {
    for (int i = 2; i < argc; ++i) {
      char buf[4096];
      const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, buf, sizeof buf, nullptr, nullptr);
      std::printf("[%s]\n", n > 0 ? buf : "");
    }
    return 0;
  }
  return 3;
}
