#include "app/shell/win/win_shell.hpp"

#include <windows.h>

#include <shellapi.h>
#include <shobjidl.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/shell/app.hpp"
#include "app/shell/app_log.hpp"
#include "app/shell/host_protocol.hpp"
#include "app/shell/machine.hpp"
#include "app/shell/placement.hpp"
#include "app/shell/win/dpi.hpp"
#include "app/shell/win/file_drop.hpp"
#include "app/shell/win/webview_host.hpp"
#include "platform-windows/win.hpp"

namespace cv::app::win {

namespace pw = platform::win;
using nlohmann::json;

namespace {

constexpr wchar_t kTrayClass[] = L"CorvaneAppTray";
constexpr wchar_t kWindowClass[] = L"CorvaneAppWindow";
constexpr UINT kRun = WM_APP + 1;   // lParam: a heap std::function to run on the UI thread
constexpr UINT kShow = WM_APP + 2;  // a second start asks for the main window
constexpr UINT kTray = WM_APP + 3;  // the notification icon's events
constexpr UINT kTrayId = 1;
constexpr UINT_PTR kTrayRetryTimer = 1;  // on the tray window: the next try to add the icon
// The main window draws its own title bar: no caption, but the sizing border, and the system's
// minimise, maximise and window menu behaviour.
constexpr DWORD kMainStyle = WS_POPUP | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU;

// What the main window says where its page cannot be shown (no WebView2 runtime).
constexpr wchar_t kNoRuntimeTitle[] = L"Die Microsoft Edge WebView2 Runtime fehlt";
constexpr wchar_t kNoRuntimeText[] =
    L"Corvane zeigt seine Fenster mit der Microsoft Edge WebView2 Runtime an. Auf diesem PC ist sie nicht "
    L"installiert oder startet nicht.\r\n\r\n"
    L"Sie ist kostenlos bei Microsoft erh\u00e4ltlich:\r\n"
    L"https://developer.microsoft.com/microsoft-edge/webview2/\r\n\r\n"
    L"Nach der Installation Corvane neu starten. Bis dahin arbeitet Corvane weiter, und das Symbol im "
    L"Infobereich zeigt den Zustand und bietet sein Men\u00fc an.";

struct Win {
  HWND hwnd = nullptr;
  HICON icon_big = nullptr;
  HICON icon_small = nullptr;
  bool visible = false;
  bool maximized = false;
};

class Shell final : public WebHost, public TraySurface {
public:
  App* app = nullptr;
  HWND tray_hwnd = nullptr;

  void run_on_ui(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    if (!::PostMessageW(tray_hwnd, kRun, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
  }

  bool create(HINSTANCE inst) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Shell::proc;
    wc.hInstance = inst;
    wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    // Until a window has its own (at its DPI): the program's icon at the system's sizes.
    wc.hIcon = program_icon(::GetSystemMetrics(SM_CXICON));
    wc.hIconSm = program_icon(::GetSystemMetrics(SM_CXSMICON));
    if (!::RegisterClassExW(&wc)) return false;
    wc.lpszClassName = kTrayClass;
    wc.hbrBackground = nullptr;
    if (!::RegisterClassExW(&wc)) return false;
    tray_hwnd = ::CreateWindowExW(0, kTrayClass, L"Corvane tray", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, this);
    if (!tray_hwnd) return false;
    // Centred on the primary monitor, its web view at the start size of that monitor's scale;
    // the system's default place without one.
    Rect main = with_frame(Rect{CW_USEDEFAULT, CW_USEDEFAULT, 1100, 720}, window_frame(kMainStyle, 0, USER_DEFAULT_SCREEN_DPI));
    for (const auto& m : monitors()) {
      if (m.primary) main = main_window_rect(m, window_frame(kMainStyle, 0, static_cast<UINT>(std::lround(m.scale * 96))));
    }
    wins_["main"].hwnd = ::CreateWindowExW(0, kWindowClass, L"Corvane", kMainStyle, main.x, main.y, static_cast<int>(main.w),
                                           static_cast<int>(main.h), nullptr, nullptr, inst, this);
    wins_["flyout"].hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kWindowClass, L"Corvane", WS_POPUP, 0, 0, 344, 504,
                                             nullptr, nullptr, inst, this);
    // Clicks go through the display to the windows below, and it never takes the focus.
    wins_["osd"].hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_NOACTIVATE,
                                          kWindowClass, L"Corvane OSD", WS_POPUP, 0, 0, 360, 96, nullptr, nullptr, inst, this);
    for (auto& [l, w] : wins_) {
      if (!w.hwnd) return false;
      set_window_icons(w, window_dpi(w.hwnd));
    }
    ::SetLayeredWindowAttributes(wins_["osd"].hwnd, 0, 255, LWA_ALPHA);
    std::map<std::string, HWND> hwnds;
    for (auto& [l, w] : wins_) hwnds[l] = w.hwnd;
    const auto local = local_app_data();
    std::optional<std::wstring> data;
    if (local) data = (*local / "velmora" / "Corvane" / "WebView2").wstring();
    // Without WebView2 the app still keeps its tray, its one instance and its agent link; the
    // main window says what is missing.
    views_.on_no_page([this](const std::string& label) {
      without_page_.insert(label);
      if (label == "main") show_without_page();
      // An open flyout or display without its page is an empty box: it goes, and the flyout's
      // click opens the main window instead, which says what is missing.
      if (label != "main" && ::IsWindowVisible(wins_[label].hwnd)) {
        {
          std::lock_guard lk(mu_);
          wins_[label].visible = false;
        }
        ::ShowWindow(wins_[label].hwnd, SW_HIDE);
      }
    });
    views_.start(hwnds, {{"flyout", true}, {"osd", true}}, data);
    take_file_drops();

    tray_icon_fallback_ = wc.hIconSm ? wc.hIconSm : ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    // Explorer sends it to every window when its taskbar is made anew (a restart, a crash);
    // an elevated app would not get it from Explorer without this.
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    if (taskbar_created_) ::ChangeWindowMessageFilterEx(tray_hwnd, taskbar_created_, MSGFLT_ALLOW, nullptr);
    add_tray();
    return true;
  }

  NOTIFYICONDATAW tray_data(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = tray_hwnd;
    nid.uID = kTrayId;
    nid.uFlags = flags;
    nid.uCallbackMessage = kTray;
    nid.hIcon = icon_ ? icon_ : tray_icon_fallback_;
    wcsncpy_s(nid.szTip, ARRAYSIZE(nid.szTip), tip_.c_str(), _TRUNCATE);
    return nid;
  }

  // The notification icon, with the picture and tooltip it has now. Where the taskbar is not
  // there (at logon before Explorer runs, or while Explorer restarts) the add fails: it is tried
  // again 1, 2, 4, 8, 16 and then every 30 s, and at once when Explorer says its taskbar is there.
  void add_tray() {
    ::KillTimer(tray_hwnd, kTrayRetryTimer);
    NOTIFYICONDATAW nid = tray_data(NIF_MESSAGE | NIF_TIP | NIF_ICON);
    bool ok = ::Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    // "TaskbarCreated" also comes when only the taskbar's scale changed: the icon is still there.
    if (!ok && tray_added_once_) ok = ::Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
    if (ok) {
      nid.uVersion = NOTIFYICON_VERSION_4;
      ::Shell_NotifyIconW(NIM_SETVERSION, &nid);
      tray_present_ = true;
      applog::info(kMainTarget, tray_added_once_ ? "tray icon shown again for the new taskbar" : "tray icon added",
                   "attempts", tray_attempts_ + 1);
      tray_added_once_ = true;
      tray_attempts_ = 0;
      return;
    }
    tray_present_ = false;
    const int delay_s = std::min(30, 1 << std::min(tray_attempts_, 5));
    if (tray_attempts_ == 0) {
      applog::warn(kMainTarget, "the tray icon cannot be added (no taskbar yet); trying again", "error",
                   pw::system_message(static_cast<std::int32_t>(::GetLastError())));
    }
    ++tray_attempts_;
    ::SetTimer(tray_hwnd, kTrayRetryTimer, static_cast<UINT>(delay_s * 1000), nullptr);
  }

  // The main window's look where its page cannot be shown: the system's caption with its close
  // button (the page would draw its own) and, in German, what is missing and where to get it.
  void show_without_page() {
    if (no_page_) return;
    no_page_ = true;
    HWND h = wins_["main"].hwnd;
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(h, GWL_STYLE));
    ::SetWindowLongPtrW(h, GWL_STYLE, static_cast<LONG_PTR>((style & ~WS_POPUP) | WS_OVERLAPPEDWINDOW));
    ::SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    HINSTANCE inst = reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(h, GWLP_HINSTANCE));
    no_page_title_ = ::CreateWindowExW(0, L"STATIC", kNoRuntimeTitle, WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0, 0, 0,
                                       0, h, nullptr, inst, nullptr);
    // Read-only text the user can select, so that the address can be copied.
    no_page_text_ = ::CreateWindowExW(0, L"EDIT", kNoRuntimeText, WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | ES_READONLY,
                                      0, 0, 0, 0, h, nullptr, inst, nullptr);
    // Its text in line with the title's.
    ::SendMessageW(no_page_text_, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, 0);
    set_no_page_fonts(window_dpi(h));
    layout_no_page();
    applog::info(kMainTarget, "the main window says that the WebView2 runtime is missing");
  }

  void set_no_page_fonts(UINT dpi) {
    if (!no_page_) return;
    HFONT text = message_font(dpi, 1.0, false), title = message_font(dpi, 1.5, true);
    if (text) ::SendMessageW(no_page_text_, WM_SETFONT, reinterpret_cast<WPARAM>(text), TRUE);
    if (title) ::SendMessageW(no_page_title_, WM_SETFONT, reinterpret_cast<WPARAM>(title), TRUE);
    if (text) std::swap(text, no_page_font_);
    if (title) std::swap(title, no_page_title_font_);
    // The controls no longer use the fonts they had.
    if (text) ::DeleteObject(text);
    if (title) ::DeleteObject(title);
  }

  void layout_no_page() {
    if (!no_page_) return;
    HWND h = wins_["main"].hwnd;
    const int dpi = static_cast<int>(window_dpi(h));
    RECT c{};
    ::GetClientRect(h, &c);
    const int margin = ::MulDiv(32, dpi, 96), title_h = ::MulDiv(40, dpi, 96), gap = ::MulDiv(12, dpi, 96);
    const int w = std::max(0, static_cast<int>(c.right) - 2 * margin);
    ::MoveWindow(no_page_title_, margin, margin, w, title_h, TRUE);
    const int top = margin + title_h + gap;
    ::MoveWindow(no_page_text_, margin, top, w, std::max(0, static_cast<int>(c.bottom) - top - margin), TRUE);
  }

  // The title bar, taskbar button and Alt+Tab take the window's icons: each made for the
  // window's DPI, and made again when that changes.
  static void set_window_icons(Win& w, UINT dpi) {
    HICON big = program_icon(icon_size(SM_CXICON, dpi));
    HICON small = program_icon(icon_size(SM_CXSMICON, dpi));
    if (big) ::SendMessageW(w.hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    if (small) ::SendMessageW(w.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    if (big) std::swap(big, w.icon_big);
    if (small) std::swap(small, w.icon_small);
    // The window no longer shows the icons it had.
    if (big) ::DestroyIcon(big);
    if (small) ::DestroyIcon(small);
  }

  void remove_tray() {
    ::KillTimer(tray_hwnd, kTrayRetryTimer);
    if (!tray_present_) return;
    NOTIFYICONDATAW nid = tray_data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    tray_present_ = false;
  }

  // WebHost
  void emit(std::string_view label, std::string_view name, const json& payload) override {
    run_on_ui([this, l = std::string(label), m = host_event(name, payload)] { views_.post(l, m); });
  }
  bool window_exists(std::string_view l) override { return wins_.contains(std::string(l)); }
  bool window_visible(std::string_view l) override {
    std::lock_guard lk(mu_);
    auto it = wins_.find(std::string(l));
    return it != wins_.end() && it->second.visible;
  }
  void window_show(std::string_view l) override { set_visible(l, true); }
  void window_hide(std::string_view l) override { set_visible(l, false); }
  void window_focus(std::string_view l) override {
    ui(l, [this, l = std::string(l)](Win& w) {
      if (l != "main" && without_page_.contains(l)) return;
      ::SetForegroundWindow(w.hwnd);
      views_.focus(l);
    });
  }
  void window_unminimize(std::string_view l) override {
    ui(l, [](Win& w) {
      if (::IsIconic(w.hwnd)) ::ShowWindow(w.hwnd, SW_RESTORE);
    });
  }
  void window_minimize(std::string_view l) override { ui(l, [](Win& w) { ::ShowWindow(w.hwnd, SW_MINIMIZE); }); }
  void window_toggle_maximize(std::string_view l) override {
    ui(l, [](Win& w) { ::ShowWindow(w.hwnd, ::IsZoomed(w.hwnd) ? SW_RESTORE : SW_MAXIMIZE); });
  }
  bool window_is_maximized(std::string_view l) override {
    std::lock_guard lk(mu_);
    auto it = wins_.find(std::string(l));
    return it != wins_.end() && it->second.maximized;
  }
  void window_start_drag(std::string_view l) override {
    ui(l, [](Win& w) {
      ::ReleaseCapture();
      ::SendMessageW(w.hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    });
  }
  void window_set_size(std::string_view l, std::uint32_t w, std::uint32_t h) override {
    ui(l, [w, h](Win& x) { ::SetWindowPos(x.hwnd, nullptr, 0, 0, static_cast<int>(w), static_cast<int>(h), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE); });
  }
  void window_set_position(std::string_view l, std::int32_t x, std::int32_t y) override {
    ui(l, [x, y](Win& w) { ::SetWindowPos(w.hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE); });
  }
  std::optional<std::pair<double, double>> cursor_position() override {
    POINT p{};
    if (!::GetCursorPos(&p)) return std::nullopt;
    return std::pair{static_cast<double>(p.x), static_cast<double>(p.y)};
  }
  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    ::EnumDisplayMonitors(nullptr, nullptr, +[](HMONITOR m, HDC, LPRECT, LPARAM p) -> BOOL {
      auto* c = reinterpret_cast<std::vector<Monitor>*>(p);
      MONITORINFOEXW mi{};
      mi.cbSize = sizeof mi;
      if (!::GetMonitorInfoW(m, &mi)) return TRUE;
      Monitor x = monitor_from(mi);
      x.name = pw::from_wide(mi.szDevice);
      // Each monitor at its own scale: a laptop at 150 % beside an outside monitor at 100 %.
      x.scale = scale_of(monitor_dpi(m));
      c->push_back(x);
      return TRUE;
    }, reinterpret_cast<LPARAM>(&out));
    return out;
  }
  void pick(PickKind kind, std::function<void(std::vector<std::string>)> done) override {
    run_on_ui([kind, done = std::move(done)] { done(open_dialog(kind)); });
  }
  void quit(int code) override {
    run_on_ui([code] { ::PostQuitMessage(code); });
  }

  // TraySurface
  void set_text(std::string_view id, const std::string& t) override {
    std::lock_guard lk(mu_);
    texts_[std::string(id)] = t;
  }
  void set_checked(std::string_view id, bool c) override {
    std::lock_guard lk(mu_);
    checked_[std::string(id)] = c;
  }
  void set_enabled(std::string_view id, bool e) override {
    std::lock_guard lk(mu_);
    enabled_[std::string(id)] = e;
  }
  void set_tooltip(const std::string& t) override {
    run_on_ui([this, t] {
      // Kept for an add that is still to come.
      tip_ = pw::to_wide(t);
      if (!tray_present_) return;
      NOTIFYICONDATAW nid = tray_data(NIF_TIP);
      ::Shell_NotifyIconW(NIM_MODIFY, &nid);
    });
  }
  void set_picture(std::string_view png, int, bool, int size) override {
    std::string bytes(png);
    run_on_ui([this, bytes = std::move(bytes), size] {
      HICON icon = ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(bytes.data())),
                                              static_cast<DWORD>(bytes.size()), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
      if (!icon) return;
      applog::debug(kMainTarget, fmt::format("tray picture of {} px", size));
      if (icon_) ::DestroyIcon(icon_);
      icon_ = icon;
      if (!tray_present_) return;
      NOTIFYICONDATAW nid = tray_data(NIF_ICON);
      ::Shell_NotifyIconW(NIM_MODIFY, &nid);
    });
  }
  bool light_theme() override {
    DWORD v = 0, size = sizeof v;
    return ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                          L"SystemUsesLightTheme", RRF_RT_REG_DWORD, nullptr, &v, &size) == ERROR_SUCCESS && v == 1;
  }
  std::optional<int> tray_icon_size() override {
    // The notification area is on the primary monitor's taskbar, at that monitor's scale.
    for (auto& m : monitors()) {
      if (m.primary) return icon_size(SM_CXSMICON, static_cast<UINT>(std::lround(m.scale * 96)));
    }
    return std::nullopt;
  }
  // The first of the user's preferred display languages (Settings, Time & language), not the
  // regional format: German labels for a German display language with English number formats.
  std::string ui_language() override {
    ULONG count = 0, size = 0;
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return {};
    std::wstring list(size, L'\0');
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, list.data(), &size) || count == 0) return {};
    return pw::from_wide(list.c_str());  // up to the first NUL
  }

private:
  template <class F>
  void ui(std::string_view l, F f) {
    run_on_ui([this, l = std::string(l), f] {
      if (auto it = wins_.find(l); it != wins_.end()) f(it->second);
    });
  }
  void set_visible(std::string_view l, bool v) {
    {
      std::lock_guard lk(mu_);
      auto it = wins_.find(std::string(l));
      if (it == wins_.end()) return;
      it->second.visible = v;
    }
    const bool osd = l == "osd";
    ui(l, [this, v, osd, l = std::string(l)](Win& w) {
      if (v && l != "main" && without_page_.contains(l)) {
        // Without its page the flyout would be an empty box and the display an empty bar:
        // neither shows, and the flyout's click shows the main window, which says why.
        {
          std::lock_guard lk(mu_);
          w.visible = false;
          if (!osd) wins_["main"].visible = true;
        }
        if (osd) return;
        Win& main = wins_["main"];
        if (::IsIconic(main.hwnd)) ::ShowWindow(main.hwnd, SW_RESTORE);
        ::ShowWindow(main.hwnd, SW_SHOW);
        ::SetForegroundWindow(main.hwnd);
        applog::info(kMainTarget, "the flyout has no page: the main window is shown instead");
        return;
      }
      ::ShowWindow(w.hwnd, v ? (osd ? SW_SHOWNOACTIVATE : SW_SHOW) : SW_HIDE);
      views_.set_visible(l, v);
      // By the time the main window shows, its web view has made its own windows.
      if (v && l == "main") take_file_drops();
    });
  }

  // Files dropped on the main window go to its page.
  void take_file_drops() {
    accept_file_drops(wins_["main"].hwnd, [this](const json& payload) { views_.post("main", host_event(kEventFileDrop, payload)); });
  }

  static std::vector<std::string> open_dialog(PickKind kind) {
    std::vector<std::string> out;
    IFileOpenDialog* d = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&d)))) return out;
    FILEOPENDIALOGOPTIONS o = 0;
    d->GetOptions(&o);
    if (kind == PickKind::Folder) o |= FOS_PICKFOLDERS;
    if (kind == PickKind::Files) o |= FOS_ALLOWMULTISELECT;
    d->SetOptions(o | FOS_FORCEFILESYSTEM);
    if (kind == PickKind::Installer) {
      COMDLG_FILTERSPEC filter{L"Corvane", L"*.exe"};
      d->SetFileTypes(1, &filter);
    }
    IShellItemArray* items = nullptr;
    if (SUCCEEDED(d->Show(nullptr)) && SUCCEEDED(d->GetResults(&items))) {
      DWORD n = 0;
      items->GetCount(&n);
      for (DWORD i = 0; i < n; ++i) {
        IShellItem* it = nullptr;
        if (FAILED(items->GetItemAt(i, &it))) continue;
        PWSTR path = nullptr;
        if (SUCCEEDED(it->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
          out.push_back(pw::from_wide(path));
          ::CoTaskMemFree(path);
        }
        it->Release();
      }
      items->Release();
    }
    d->Release();
    return out;
  }

  void show_menu(int x, int y) {
    HMENU m = ::CreatePopupMenu();
    std::lock_guard lk(mu_);
    UINT cmd = 1;
    for (auto id : kTrayMenu) {
      if (id.empty()) {
        ::AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      const std::string i(id);
      UINT flags = MF_STRING;
      if (enabled_.contains(i) && !enabled_[i]) flags |= MF_GRAYED;
      if (checked_.contains(i) && checked_[i]) flags |= MF_CHECKED;
      ::AppendMenuW(m, flags, cmd, pw::to_wide(texts_[i]).c_str());
      menu_ids_[cmd++] = i;
    }
    ::SetForegroundWindow(tray_hwnd);
    const UINT picked = ::TrackPopupMenuEx(m, TPM_RETURNCMD | TPM_RIGHTBUTTON, x, y, tray_hwnd, nullptr);
    ::DestroyMenu(m);
    if (picked && menu_ids_.contains(picked)) {
      const std::string id = menu_ids_[picked];
      run_on_ui([this, id] { app->on_menu(id); });
    }
  }

  Rect icon_rect() {
    NOTIFYICONIDENTIFIER ni{};
    ni.cbSize = sizeof ni;
    ni.hWnd = tray_hwnd;
    ni.uID = kTrayId;
    RECT r{};
    if (FAILED(::Shell_NotifyIconGetRect(&ni, &r))) return {};
    return Rect{r.left, r.top, static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top)};
  }

  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* s = reinterpret_cast<Shell*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    if (!s) return ::DefWindowProcW(h, msg, wp, lp);
    if (msg == s->taskbar_created_ && msg != 0) {
      // Explorer's taskbar was made anew: the icons it had are gone.
      if (h == s->tray_hwnd) {
        applog::info(kMainTarget, "the taskbar was made anew");
        s->tray_present_ = false;
        s->tray_attempts_ = 0;
        s->add_tray();
      }
      return 0;
    }
    switch (msg) {
      case WM_TIMER:
        if (h == s->tray_hwnd && wp == kTrayRetryTimer) {
          s->add_tray();
          return 0;
        }
        break;
      case WM_CTLCOLORSTATIC:
        if (h == s->wins_["main"].hwnd && s->no_page_) {
          // The text on the window's own background, like a page.
          HDC dc = reinterpret_cast<HDC>(wp);
          ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
          ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
          return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
        }
        break;
      case kRun: {
        std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
        (*fn)();
        return 0;
      }
      case kShow:
        if (s->app) s->app->on_second_instance();
        return 0;
      case kTray:
        switch (LOWORD(lp)) {
          case WM_LBUTTONUP: s->app->on_tray_click(TrayClick::LeftUp, s->icon_rect()); break;
          case WM_LBUTTONDBLCLK: s->app->on_tray_click(TrayClick::LeftDouble, s->icon_rect()); break;
          case WM_CONTEXTMENU: s->show_menu(GET_X_LPARAM(wp), GET_Y_LPARAM(wp)); break;
          default: break;
        }
        return 0;
      case WM_GETMINMAXINFO:
        if (h == s->wins_["main"].hwnd) {
          // The smallest size is the web view's, at the window's own scale, with the frame on
          // top, but never more than the work area of the window's monitor.
          const UINT dpi = window_dpi(h);
          const auto style = static_cast<DWORD>(::GetWindowLongW(h, GWL_STYLE));
          const auto ex_style = static_cast<DWORD>(::GetWindowLongW(h, GWL_EXSTYLE));
          const Rect least = main_min_window(monitor_of(h, dpi), window_frame(style, ex_style, dpi));
          auto* info = reinterpret_cast<MINMAXINFO*>(lp);
          info->ptMinTrackSize.x = static_cast<LONG>(least.w);
          info->ptMinTrackSize.y = static_cast<LONG>(least.h);
          return 0;
        }
        break;
      case WM_DPICHANGED: {
        // Moved to a monitor of another scale (or the scale changed): the size Windows
        // suggests keeps the window's logical size there.
        const auto* r = reinterpret_cast<const RECT*>(lp);
        ::SetWindowPos(h, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
        for (auto& [l, w] : s->wins_) {
          if (w.hwnd == h) set_window_icons(w, LOWORD(wp));
        }
        if (h == s->wins_["main"].hwnd) {
          s->set_no_page_fonts(LOWORD(wp));
          s->layout_no_page();
        }
        return 0;
      }
      case WM_CLOSE:
        if (h == s->wins_["main"].hwnd) s->app->on_close_requested("main");
        return 0;  // no window of the app is ever closed
      case WM_ACTIVATE:
        if (LOWORD(wp) == WA_INACTIVE && h == s->wins_["flyout"].hwnd) s->app->on_focus_lost("flyout");
        break;
      case WM_SIZE:
        s->views_.fit(h);
        if (h == s->wins_["main"].hwnd) {
          s->layout_no_page();
          const bool max = wp == SIZE_MAXIMIZED;
          {
            std::lock_guard lk(s->mu_);
            s->wins_["main"].maximized = max;
          }
          s->views_.post("main", host_event(kEventMaximized, json{{"maximized", max}}));
        }
        break;
      default: break;
    }
    return ::DefWindowProcW(h, msg, wp, lp);
  }

  std::mutex mu_;
  std::map<std::string, Win> wins_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, bool> checked_, enabled_;
  std::map<UINT, std::string> menu_ids_;
  // The notification icon's state, on the UI thread: its picture and tooltip as last set (for
  // every new add), whether the taskbar shows it, and the failed adds since the last success.
  HICON icon_ = nullptr;
  HICON tray_icon_fallback_ = nullptr;
  std::wstring tip_ = L"Corvane";
  UINT taskbar_created_ = 0;
  bool tray_present_ = false;
  bool tray_added_once_ = false;
  int tray_attempts_ = 0;
  // The main window without its page.
  bool no_page_ = false;
  std::set<std::string, std::less<>> without_page_;  // the windows whose page cannot come (UI thread only)
  HWND no_page_title_ = nullptr, no_page_text_ = nullptr;
  HFONT no_page_font_ = nullptr, no_page_title_font_ = nullptr;
  WebViews views_{[this](std::function<void()> fn) { run_on_ui(std::move(fn)); },
                  [this](const std::string& label, const std::string& text, std::function<void(std::string)> send) {
                    if (app) app->call_from_page(label, text, std::move(send));
                  }};
};

}  // namespace

int run_win_shell(const std::vector<std::string>&, bool start_hidden) {
  HANDLE instance = ::CreateMutexW(nullptr, TRUE, L"Local\\velmora-corvane-app");
  if (instance && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    // The running app brings up its main window; this one ends.
    if (HWND other = ::FindWindowW(kTrayClass, nullptr)) ::PostMessageW(other, kShow, 0, 0);
    ::CloseHandle(instance);
    return 0;
  }
  // OLE (COM in a single-threaded apartment, and drag and drop for the main window's file drops).
  ::OleInitialize(nullptr);
  Shell shell;
  if (!shell.create(::GetModuleHandleW(nullptr))) {
    applog::error(kMainTarget, "fatal: the windows cannot be made");
    std::fprintf(stderr, "Corvane UI failed to start: the windows cannot be made\n");
    return 1;
  }
  const std::string pipe = app_pipe_name();
  auto starter = make_agent_starter(pipe);
  auto launcher = make_system_launcher();
  const auto local = local_app_data();
  AppPlatform p{shell, shell, *launcher, *starter,
                [pipe](const asio::any_io_executor& ex) { return open_agent_pipe(ex, pipe); },
                local ? std::optional(app_log_dir(*local)) : std::nullopt, agent_updates_dir()};
  App app(std::move(p), start_hidden);
  shell.app = &app;
  app.start();
  MSG msg;
  int code = 0;
  for (;;) {
    const BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
    if (r == 0) {
      code = static_cast<int>(msg.wParam);
      break;
    }
    if (r < 0) break;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  app.stop();
  shell.remove_tray();
  if (instance) ::CloseHandle(instance);
  return code;
}

}  // namespace cv::app::win
