// A stand-in agent for the app's tests under wine: it serves the UI pipe to one app and pushes it
// an osd event every half second, as the real agent does for a hotkey, until the app goes away
// (or for five minutes). The app's few requests stay unread in the pipe's buffer, unanswered: it
// takes that as an agent that is slow to reply. Says "listening" on its standard output once the pipe is there.
#include <windows.h>

#include <cstdio>

int main() {
  HANDLE pipe = ::CreateNamedPipeW(L"\\\\.\\pipe\\corvane-ui", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                   65536, 65536, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "CreateNamedPipeW failed: %lu\n", ::GetLastError());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
    std::fprintf(stderr, "ConnectNamedPipe failed: %lu\n", ::GetLastError());
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  static constexpr char kLine[] = "{\"push\":{\"type\":\"event\",\"event\":{\"kind\":\"osd\",\"icon\":\"mic\",\"text\":\"Mikro aktiv\"}}}\n";
  for (int i = 0; i < 600; ++i) {
    DWORD put = 0;
    if (!::WriteFile(pipe, kLine, sizeof kLine - 1, &put, nullptr)) break;
    ::Sleep(500);
  }
  return 0;
}
