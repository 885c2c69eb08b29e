#include "platform-windows/screen_source.hpp"

#include <shellscalingapi.h>

#include <future>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "platform-windows/message_window.hpp"
#include "platform-windows/platform.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corvane_platform_windows::screen";
constexpr UINT kQuit = WM_APP + 1;
constexpr UINT_PTR kDebounceTimer = 1;
constexpr UINT kDebounceMs = 300;

BOOL CALLBACK monitor_enum_proc(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(monitor);
  return TRUE;
}

std::vector<HMONITOR> monitor_handles() {
  std::vector<HMONITOR> out;
  ::EnumDisplayMonitors(nullptr, nullptr, monitor_enum_proc, reinterpret_cast<LPARAM>(&out));
  return out;
}

MonitorFacts::Rect rect_of(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

std::optional<DEVMODEW> current_mode(const wchar_t* device) {
  DEVMODEW dm{};
  dm.dmSize = sizeof(dm);
  if (!::EnumDisplaySettingsW(device, ENUM_CURRENT_SETTINGS, &dm)) return std::nullopt;
  return dm;
}

std::optional<MONITORINFOEXW> monitor_info(HMONITOR monitor) {
  MONITORINFOEXW mi{};
  mi.cbSize = sizeof(mi);
  if (!::GetMonitorInfoW(monitor, &mi)) return std::nullopt;
  return mi;
}

// ---------------------------------------------------------------------------------------------
// The display watch

struct WatchContext {
  WinScreenSource::Lister lister;
  std::vector<ScreenInfo> last;
  Sink<ScreenChange> notify;
  bool open = true;
};

void reread(WatchContext& ctx) noexcept {
  try {
    auto now = ctx.lister();
    if (now == ctx.last) return;
    ctx.last = std::move(now);
    if (ctx.open && !ctx.notify(ScreenChange{})) ctx.open = false;
  } catch (...) {
    // The next display message tries again.
  }
}

LRESULT CALLBACK display_watch_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_NCCREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      break;
    }
    case WM_SETTINGCHANGE:
    case WM_DISPLAYCHANGE:
    case WM_DPICHANGED:
      // One change comes as a burst of these; the re-read waits until it is over.
      ::SetTimer(hwnd, kDebounceTimer, kDebounceMs, nullptr);
      break;
    case WM_TIMER:
      if (wp != kDebounceTimer) break;
      ::KillTimer(hwnd, kDebounceTimer);
      if (auto* ctx = reinterpret_cast<WatchContext*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) reread(*ctx);
      return 0;
    case kQuit: ::DestroyWindow(hwnd); return 0;
    case WM_DESTROY:
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      ::PostQuitMessage(0);
      return 0;
    default: break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// The window, or the failure text.
using WatchReport = std::promise<std::variant<HWND, std::string>>;

void display_watch_thread(WatchReport& report, WinScreenSource::Lister lister, Sink<ScreenChange> notify, bool message_only) {
  auto ctx = std::make_unique<WatchContext>();
  ctx->last = lister();
  ctx->lister = std::move(lister);
  ctx->notify = std::move(notify);
  auto window = create_message_window("CorvaneDisplayWatch", display_watch_wnd_proc, ctx.get(), message_only);
  if (!window) {
    report.set_value(fmt::format("display watch window: {}", window.error().text));
    return;
  }
  report.set_value(*window);
  run_message_loop();
  if (::IsWindow(*window)) ::DestroyWindow(*window);  // the loop ended on a failed GetMessageW
}

}  // namespace

fs::path screen_ids_path() {
  fs::path base;
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buf.data(), static_cast<DWORD>(buf.size()));
  if (n > 0 && n < buf.size()) {
    base = fs::path(std::wstring_view(buf.data(), n));
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
  }
  return base / L"velmora" / L"Corvane" / L"screen-ids.txt";
}

ScreenIdStore& process_screen_ids() {
  static ScreenIdStore store(screen_ids_path());
  return store;
}

std::vector<MonitorFacts> monitor_facts() {
  std::vector<MonitorFacts> out;
  for (const HMONITOR h : monitor_handles()) {
    const auto mi = monitor_info(h);
    if (!mi) continue;
    MonitorFacts m;
    m.device = from_wide_buffer(mi->szDevice, std::size(mi->szDevice));
    m.monitor = rect_of(mi->rcMonitor);
    m.primary = (mi->dwFlags & MONITORINFOF_PRIMARY) != 0;
    if (const auto dm = current_mode(mi->szDevice); dm && dm->dmPelsWidth != 0 && dm->dmPelsHeight != 0) {
      m.mode = MonitorFacts::Mode{dm->dmPosition.x, dm->dmPosition.y, dm->dmPelsWidth, dm->dmPelsHeight, dm->dmDisplayFrequency};
    }
    UINT dpi_x = 0, dpi_y = 0;
    if (SUCCEEDED(::GetDpiForMonitor(h, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) m.dpi = dpi_x;
    DISPLAY_DEVICEW dd{};
    dd.cb = sizeof(dd);
    if (::EnumDisplayDevicesW(mi->szDevice, 0, &dd, 0)) {
      m.device_id = from_wide_buffer(dd.DeviceID, std::size(dd.DeviceID));
      m.device_string = from_wide_buffer(dd.DeviceString, std::size(dd.DeviceString));
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::map<std::string, std::string> monitor_friendly_names() {
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
  LONG rc = ERROR_INSUFFICIENT_BUFFER;
  // The configuration can change between the size query and the query itself, as it does
  // right when a display change is being read.
  for (int attempt = 0; attempt < 3 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    UINT32 n_paths = 0, n_modes = 0;
    if (::GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &n_paths, &n_modes) != ERROR_SUCCESS) return {};
    paths.resize(n_paths);
    modes.resize(n_modes);
    rc = ::QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &n_paths, paths.data(), &n_modes, modes.data(), nullptr);
    if (rc == ERROR_SUCCESS) paths.resize(n_paths);
  }
  if (rc != ERROR_SUCCESS) return {};
  std::map<std::string, std::string> out;
  for (const auto& p : paths) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof(source);
    source.header.adapterId = p.sourceInfo.adapterId;
    source.header.id = p.sourceInfo.id;
    if (::DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) continue;
    DISPLAYCONFIG_TARGET_DEVICE_NAME target{};
    target.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
    target.header.size = sizeof(target);
    target.header.adapterId = p.targetInfo.adapterId;
    target.header.id = p.targetInfo.id;
    if (::DisplayConfigGetDeviceInfo(&target.header) != ERROR_SUCCESS) continue;
    std::string device = from_wide_buffer(source.viewGdiDeviceName, std::size(source.viewGdiDeviceName));
    std::string name = from_wide_buffer(target.monitorFriendlyDeviceName, std::size(target.monitorFriendlyDeviceName));
    if (!device.empty() && !name.empty()) out[std::move(device)] = std::move(name);
  }
  return out;
}

std::vector<ScreenInfo> load_screen_ids() {
  // Positions and sizes are physical pixels only in a DPI-aware process.
  ensure_dpi_awareness();
  // Windows is asked outside the store's lock; only the ids are handed out one listing at a time.
  const auto monitors = monitor_facts();
  const auto friendly = monitor_friendly_names();
  return build_screens(monitors, friendly, process_screen_ids());
}

WinScreenSource::WinScreenSource(Lister lister, WatchWindow window) : lister_(std::move(lister)), window_kind_(window) {
  ensure_dpi_awareness();
}

WinScreenSource::~WinScreenSource() {
  std::vector<Watcher> all;
  {
    std::lock_guard lk(mu_);
    all.swap(watchers_);
  }
  for (auto& w : all) {
    ::PostMessageW(w.window, kQuit, 0, 0);
    w.thread.join();
  }
}

std::expected<void, PlatformError> WinScreenSource::watch(Sink<ScreenChange> sink) {
  auto report = std::make_shared<WatchReport>();
  auto result = report->get_future();
  std::jthread t;
  try {
    t = std::jthread([report = std::move(report), lister = lister_, sink = std::move(sink),
                     message_only = window_kind_ == WatchWindow::MessageOnly]() mutable {
      name_this_thread("cv-display-watch");
      try {
        display_watch_thread(*report, std::move(lister), std::move(sink), message_only);
      } catch (...) {
        // Ends the thread; watch() hears of it through the broken report.
      }
      report.reset();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(PlatformError::other(fmt::format("spawn display watcher: {}", e.code().message())));
  }
  std::variant<HWND, std::string> got;
  try {
    got = result.get();
  } catch (const std::future_error&) {
    t.join();
    return std::unexpected(PlatformError::other("display watcher died during setup"));
  }
  if (auto* text = std::get_if<std::string>(&got)) {
    t.join();
    return std::unexpected(PlatformError::other(std::move(*text)));
  }
  std::lock_guard lk(mu_);
  watchers_.push_back(Watcher{std::move(t), std::get<HWND>(got)});
  return {};
}

CursorPos WinScreenSource::cursor_pos() const {
  POINT p{};
  if (!::GetCursorPos(&p)) return {};
  return CursorPos{p.x, p.y};
}

std::optional<ScreenRect> WinScreenSource::monitor_rect(const ScreenInfo& screen) const {
  for (const HMONITOR h : monitor_handles()) {
    const auto mi = monitor_info(h);
    if (!mi) continue;
    const auto dm = current_mode(mi->szDevice);
    if (!dm) continue;
    if (dm->dmPosition.x != screen.x || dm->dmPosition.y != screen.y || dm->dmPelsWidth != screen.width ||
        dm->dmPelsHeight != screen.height)
      continue;
    return work_area_in_screen(screen, rect_of(mi->rcMonitor), rect_of(mi->rcWork));
  }
  return std::nullopt;
}

std::vector<HWND> WinScreenSource::watch_windows() const {
  std::lock_guard lk(mu_);
  std::vector<HWND> out;
  for (const auto& w : watchers_) out.push_back(w.window);
  return out;
}

}  // namespace cv::platform::win
