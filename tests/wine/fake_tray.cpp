// A recording stand-in for Explorer's notification area (tests only): the window of class
// "Shell_TrayWnd" that wine's Shell_NotifyIcon hands each call to, as WM_COPYDATA with the call
// (NIM_ADD, NIM_MODIFY, ...) and wine's own copy of NOTIFYICONDATA. It starts as Explorer does,
// telling every window "TaskbarCreated", and refuses the first N adds as a taskbar that is not
// ready yet; killed, it is Explorer gone with its icons.
// usage: fake_tray LOG.jsonl [REFUSED_ADDS]
// One JSON object a line in LOG: {"ev": "add"|"modify"|"delete"|"version", "hwnd", "id", "flags",
// "tip", "accepted", and with an icon "icon": {"w", "h", "bpp", "alpha": [values seen]}}.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Wine's form of a NOTIFYICONDATA as it travels to the tray (shell32's systray.c), then the
// icon's mask bits and colour bits.
struct NotifyData {
  LONG hwnd;
  UINT id;
  UINT flags;
  UINT callback_message;
  WCHAR tip[128];
  DWORD state, state_mask;
  WCHAR info[256];
  UINT timeout_or_version;
  WCHAR info_title[64];
  DWORD info_flags;
  GUID guid;
  UINT width, height, planes, bpp;
};

FILE* g_log = nullptr;
int g_refuse = 0;
std::set<std::pair<LONG, UINT>> g_icons;

std::string utf8(const wchar_t* w, std::size_t max) {
  std::size_t n = 0;
  while (n < max && w[n]) ++n;
  if (n == 0) return {};
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), s.data(), len, nullptr, nullptr);
  return s;
}

void record(const json& line) {
  const std::string t = line.dump() + "\n";
  std::fwrite(t.data(), 1, t.size(), g_log);
  std::fflush(g_log);
}

BOOL on_call(DWORD call, const unsigned char* bytes, DWORD size) {
  if (size < sizeof(NotifyData)) {
    record({{"ev", "short"}, {"call", call}, {"size", size}});
    return FALSE;
  }
  NotifyData d;
  std::memcpy(&d, bytes, sizeof d);
  static const std::map<DWORD, const char*> names = {{NIM_ADD, "add"}, {NIM_MODIFY, "modify"}, {NIM_DELETE, "delete"},
                                                     {NIM_SETFOCUS, "focus"}, {NIM_SETVERSION, "version"}};
  json line = {{"ev", names.contains(call) ? names.at(call) : "other"}, {"hwnd", d.hwnd}, {"id", d.id}, {"flags", d.flags},
               {"tick", ::GetTickCount64()}};
  if (d.flags & NIF_TIP) line["tip"] = utf8(d.tip, 128);
  if ((d.flags & NIF_ICON) && d.width > 0 && d.height > 0) {
    json icon = {{"w", d.width}, {"h", d.height}, {"bpp", d.bpp}};
    const std::size_t mask = (static_cast<std::size_t>(d.width) * d.height + 15) / 16 * 2;
    const std::size_t colour = static_cast<std::size_t>(d.width) * d.height * d.planes * d.bpp / 8;
    if (d.bpp == 32 && size >= sizeof d + mask + colour) {
      std::set<int> alpha;
      for (std::size_t i = 0; i < colour; i += 4) alpha.insert(bytes[sizeof d + mask + i + 3]);
      icon["alpha"] = alpha;
    }
    line["icon"] = icon;
  }
  const auto key = std::pair{d.hwnd, d.id};
  bool ok = false;
  switch (call) {
    case NIM_ADD:
      if (g_refuse > 0) {
        --g_refuse;
      } else {
        ok = g_icons.insert(key).second;
      }
      break;
    case NIM_MODIFY:
    case NIM_SETVERSION:
    case NIM_SETFOCUS: ok = g_icons.contains(key); break;
    case NIM_DELETE: ok = g_icons.erase(key) > 0; break;
    default: break;
  }
  line["accepted"] = ok;
  record(line);
  return ok ? TRUE : FALSE;
}

LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    return on_call(static_cast<DWORD>(cds->dwData), static_cast<const unsigned char*>(cds->lpData), cds->cbData);
  }
  return ::DefWindowProcW(h, msg, wp, lp);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake_tray LOG.jsonl [REFUSED_ADDS]\n");
    return 2;
  }
  g_log = _wfopen(argv[1], L"ab");
  if (!g_log) return 1;
  if (argc > 2) g_refuse = _wtoi(argv[2]);
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"Shell_TrayWnd";
  if (!::RegisterClassW(&wc)) return 1;
  HWND tray = ::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"Shell_TrayWnd", nullptr, WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, wc.hInstance, nullptr);
  if (!tray) return 1;
  record({{"ev", "started"}, {"tray", static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(tray))}, {"refuse", g_refuse}});
  // As Explorer does once its taskbar is there.
  ::PostMessageW(HWND_BROADCAST, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  std::printf("ready\n");
  std::fflush(stdout);
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  return 0;
}
