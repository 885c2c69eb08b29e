// What a user sees of the Windows programs, asked from a process of its own in the same wine
// prefix (tests only), one JSON object a line on standard output:
//   win_probe window        the app's main window: its styles, place, work area and the texts
//                           of the controls in it ("found": false while it has none)
//   win_probe close         clicks the main window's close button (the system's SC_CLOSE)
//   win_probe version FILE  the version information of FILE as Explorer reads it (version.dll)
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// A window's text through WM_GETTEXT, which the system carries across processes.
std::string text_of(HWND h) {
  const auto n = ::SendMessageW(h, WM_GETTEXTLENGTH, 0, 0);
  std::wstring w(static_cast<std::size_t>(n) + 1, L'\0');
  const auto got = ::SendMessageW(h, WM_GETTEXT, static_cast<WPARAM>(w.size()), reinterpret_cast<LPARAM>(w.data()));
  w.resize(static_cast<std::size_t>(got));
  return utf8(w);
}

std::string class_of(HWND h) {
  wchar_t name[256] = {};
  ::GetClassNameW(h, name, 256);
  return utf8(name);
}

json rect_json(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// The app's main window: its class, not a tool window (the flyout shares its class and title).
HWND main_window() {
  HWND found = nullptr;
  ::EnumWindows(+[](HWND h, LPARAM p) -> BOOL {
    if (class_of(h) != "CorvaneAppWindow" || (::GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOOLWINDOW)) return TRUE;
    *reinterpret_cast<HWND*>(p) = h;
    return FALSE;
  }, reinterpret_cast<LPARAM>(&found));
  return found;
}

// The flyout: the tool window of the app's class that is neither click-through nor layered
// (the display is both).
HWND flyout_window() {
  HWND found = nullptr;
  ::EnumWindows(+[](HWND h, LPARAM p) -> BOOL {
    const auto ex = ::GetWindowLongW(h, GWL_EXSTYLE);
    if (class_of(h) != "CorvaneAppWindow" || !(ex & WS_EX_TOOLWINDOW) || (ex & WS_EX_LAYERED)) return TRUE;
    *reinterpret_cast<HWND*>(p) = h;
    return FALSE;
  }, reinterpret_cast<LPARAM>(&found));
  return found;
}

json window_facts() {
  HWND h = main_window();
  if (!h) return {{"found", false}};
  const auto style = static_cast<std::uint32_t>(::GetWindowLongW(h, GWL_STYLE));
  RECT outer{}, client{};
  ::GetWindowRect(h, &outer);
  ::GetClientRect(h, &client);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  ::GetMonitorInfoW(::MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &mi);
  json children = json::array();
  ::EnumChildWindows(h, +[](HWND c, LPARAM p) -> BOOL {
    reinterpret_cast<json*>(p)->push_back({{"class", class_of(c)}, {"text", text_of(c)}, {"visible", ::IsWindowVisible(c) != FALSE}});
    return TRUE;
  }, reinterpret_cast<LPARAM>(&children));
  return {{"found", true},
          {"title", text_of(h)},
          {"visible", ::IsWindowVisible(h) != FALSE},
          {"style", style},
          {"caption", (style & WS_CAPTION) == WS_CAPTION},
          {"system_menu", (style & WS_SYSMENU) != 0},
          {"window", rect_json(outer)},
          {"client", rect_json(client)},
          {"work", rect_json(mi.rcWork)},
          {"children", children}};
}

json version_of(const std::string& file) {
  const std::wstring path = wide(file);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {{"file", file}, {"found", false}};
  std::vector<unsigned char> block(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {{"file", file}, {"found", false}};
  json out = {{"file", file}, {"found", true}};
  void* p = nullptr;
  UINT len = 0;
  if (::VerQueryValueW(block.data(), L"\\", &p, &len) && len >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* f = static_cast<const VS_FIXEDFILEINFO*>(p);
    out["file_version"] = {HIWORD(f->dwFileVersionMS), LOWORD(f->dwFileVersionMS), HIWORD(f->dwFileVersionLS), LOWORD(f->dwFileVersionLS)};
    out["product_version"] = {HIWORD(f->dwProductVersionMS), LOWORD(f->dwProductVersionMS), HIWORD(f->dwProductVersionLS),
                              LOWORD(f->dwProductVersionLS)};
    out["file_type"] = f->dwFileType;
    out["file_os"] = f->dwFileOS;
  }
  // The strings of the first translation, as the Details tab reads them.
  struct Translation {
    WORD language, code_page;
  };
  if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &p, &len) || len < sizeof(Translation)) return out;
  const auto* t = static_cast<const Translation*>(p);
  wchar_t table[16];
  swprintf(table, 16, L"%04x%04x", t->language, t->code_page);
  out["translation"] = utf8(table);
  json strings = json::object();
  for (const wchar_t* key : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
                             L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
    const std::wstring q = std::wstring(L"\\StringFileInfo\\") + table + L"\\" + key;
    if (::VerQueryValueW(block.data(), q.c_str(), &p, &len) && len > 0) {
      strings[utf8(key)] = utf8(static_cast<const wchar_t*>(p));
    }
  }
  out["strings"] = strings;
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::string what = argc > 1 ? utf8(argv[1]) : "";
  if (what == "window") {
    std::printf("%s\n", window_facts().dump().c_str());
  } else if (what == "close") {
    HWND h = main_window();
    if (h) ::PostMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0);
    std::printf("%s\n", json{{"closed", h != nullptr}}.dump().c_str());
  } else if (what == "tray-click") {
    // What Explorer sends the app's tray window for a left click on its icon (version 4 of the
    // notification icon: the event in the low word).
    HWND tray = ::FindWindowW(L"CorvaneAppTray", nullptr);
    if (tray) ::PostMessageW(tray, WM_APP + 3, 0, MAKELPARAM(WM_LBUTTONUP, 0));
    HWND flyout = flyout_window();
    std::printf("%s\n", json{{"clicked", tray != nullptr}, {"flyout_found", flyout != nullptr}}.dump().c_str());
  } else if (what == "flyout") {
    HWND flyout = flyout_window();
    std::printf("%s\n", json{{"found", flyout != nullptr}, {"visible", flyout && ::IsWindowVisible(flyout)}}.dump().c_str());
  } else if (what == "version") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", version_of(utf8(argv[i])).dump().c_str());
  } else {
    std::fprintf(stderr, "usage: win_probe window | close | tray-click | flyout | version FILE...\n");
    return 2;
  }
  return 0;
}
