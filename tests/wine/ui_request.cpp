// One request on the agent's UI pipe, from inside the wine prefix: the host cannot open a wine
// named pipe, so the wine tests ask through this program.
// usage: cv_wine_ui_request PIPE   (the request object on standard input, one line)
// PIPE is the name after \\.\pipe\. Writes the reply line to standard output and exits 0; exits
// 3 while nobody serves the pipe (the agent is not up yet), 1 on any other failure.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::wstring wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

HANDLE open_pipe(const std::wstring& name) {
  for (int tries = 0; tries < 20; ++tries) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    // Every instance taken: the agent makes the next one as soon as it accepted a client.
    if (GetLastError() != ERROR_PIPE_BUSY) return INVALID_HANDLE_VALUE;
    WaitNamedPipeW(name.c_str(), 500);
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cv_wine_ui_request PIPE < request.json\n");
    return 1;
  }
  std::string text;
  std::getline(std::cin, text);
  const auto req = nlohmann::json::parse(text, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    std::fprintf(stderr, "the request is no JSON object\n");
    return 1;
  }
  HANDLE h = open_pipe(L"\\\\.\\pipe\\" + wide(argv[1]));
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "pipe not open: error %lu\n", GetLastError());
    return 3;
  }
  const std::string line = nlohmann::json{{"id", 1}, {"req", req}}.dump() + "\n";
  DWORD n = 0;
  if (!WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr) || n != line.size()) {
    std::fprintf(stderr, "write failed: error %lu\n", GetLastError());
    CloseHandle(h);
    return 1;
  }
  // Lines of other ids and pushes are passed over until the reply to ours.
  std::string buf;
  char chunk[65536];
  for (;;) {
    for (auto lf = buf.find('\n'); lf != std::string::npos; lf = buf.find('\n')) {
      std::string one = buf.substr(0, lf);
      buf.erase(0, lf + 1);
      const auto msg = nlohmann::json::parse(one, nullptr, false);
      if (msg.is_object() && msg.contains("id") && msg["id"] == 1) {
        std::fwrite(one.data(), 1, one.size(), stdout);
        std::fputc('\n', stdout);
        CloseHandle(h);
        return 0;
      }
    }
    if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr) || n == 0) {
      std::fprintf(stderr, "the agent closed the pipe before its reply: error %lu\n", GetLastError());
      CloseHandle(h);
      return 1;
    }
    buf.append(chunk, n);
  }
}
