#include "app/shell/win/dpi.hpp"

namespace cv::app::win {

namespace {

// shcore's GetDpiForMonitor (Windows 8.1) and user32's per-window calls (Windows 10 1607).
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
using MetricsForDpiFn = int(WINAPI*)(int, UINT);
using ParametersForDpiFn = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
constexpr int kEffectiveDpi = 0;  // MDT_EFFECTIVE_DPI: the DPI the user's scale setting gives

template <class F>
F lookup(HMODULE m, const char* name) {
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

struct Calls {
  GetDpiForMonitorFn for_monitor = nullptr;
  GetDpiForWindowFn for_window = nullptr;
  AdjustForDpiFn adjust = nullptr;
  MetricsForDpiFn metrics = nullptr;
  ParametersForDpiFn parameters = nullptr;
};

const Calls& calls() {
  static const Calls c = [] {
    Calls x;
    // From the system folder only: a shcore.dll beside the program is nothing of ours.
    x.for_monitor = lookup<GetDpiForMonitorFn>(::LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32),
                                               "GetDpiForMonitor");
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    x.for_window = lookup<GetDpiForWindowFn>(user32, "GetDpiForWindow");
    x.adjust = lookup<AdjustForDpiFn>(user32, "AdjustWindowRectExForDpi");
    x.metrics = lookup<MetricsForDpiFn>(user32, "GetSystemMetricsForDpi");
    x.parameters = lookup<ParametersForDpiFn>(user32, "SystemParametersInfoForDpi");
    return x;
  }();
  return c;
}

UINT system_dpi() {
  HDC dc = ::GetDC(nullptr);
  const int dpi = dc ? ::GetDeviceCaps(dc, LOGPIXELSX) : 0;
  if (dc) ::ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

}  // namespace

UINT monitor_dpi(HMONITOR monitor) {
  if (!calls().for_monitor) return system_dpi();
  UINT x = 0, y = 0;
  if (FAILED(calls().for_monitor(monitor, kEffectiveDpi, &x, &y)) || x == 0) return USER_DEFAULT_SCREEN_DPI;
  return x;
}

UINT window_dpi(HWND window) {
  if (calls().for_window) {
    if (const UINT d = calls().for_window(window); d != 0) return d;
  }
  return monitor_dpi(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY));
}

Frame window_frame(DWORD style, DWORD ex_style, UINT dpi) {
  RECT r{0, 0, 0, 0};
  const BOOL ok = calls().adjust ? calls().adjust(&r, style, FALSE, ex_style, dpi) : ::AdjustWindowRectEx(&r, style, FALSE, ex_style);
  if (!ok) return {};
  auto side = [](LONG v) { return static_cast<std::uint32_t>(v > 0 ? v : 0); };
  return Frame{side(-r.left), side(-r.top), side(r.right), side(r.bottom)};
}

int icon_size(int metric, UINT dpi) {
  if (calls().metrics) {
    if (const int v = calls().metrics(metric, dpi); v > 0) return v;
  }
  // Before Windows 10 1607 the system's metric is at the system's DPI.
  const int v = ::GetSystemMetrics(metric);
  return ::MulDiv(v > 0 ? v : (metric == SM_CXICON ? 32 : 16), static_cast<int>(dpi), static_cast<int>(system_dpi()));
}

Monitor monitor_from(const MONITORINFO& mi) {
  Monitor out;
  out.x = mi.rcMonitor.left;
  out.y = mi.rcMonitor.top;
  out.width = static_cast<std::uint32_t>(mi.rcMonitor.right - mi.rcMonitor.left);
  out.height = static_cast<std::uint32_t>(mi.rcMonitor.bottom - mi.rcMonitor.top);
  out.work_x = mi.rcWork.left;
  out.work_y = mi.rcWork.top;
  out.work_width = static_cast<std::uint32_t>(mi.rcWork.right - mi.rcWork.left);
  out.work_height = static_cast<std::uint32_t>(mi.rcWork.bottom - mi.rcWork.top);
  out.primary = (mi.dwFlags & MONITORINFOF_PRIMARY) != 0;
  return out;
}

Monitor monitor_of(HWND window, UINT dpi) {
  Monitor out;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &mi)) {
    out = monitor_from(mi);
  } else {
    // No monitor known: nothing to keep the window within.
    out.width = out.height = out.work_width = out.work_height = 0xFFFFFFFFu;
  }
  out.scale = scale_of(dpi);
  return out;
}

HFONT message_font(UINT dpi, double scale, bool bold) {
  NONCLIENTMETRICSW m{};
  m.cbSize = sizeof m;
  const bool at_dpi = calls().parameters && calls().parameters(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0, dpi);
  if (!at_dpi) {
    if (!::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0)) return nullptr;
    // At the system's DPI before Windows 10 1607.
    m.lfMessageFont.lfHeight = ::MulDiv(m.lfMessageFont.lfHeight, static_cast<int>(dpi), static_cast<int>(system_dpi()));
  }
  m.lfMessageFont.lfHeight = static_cast<LONG>(m.lfMessageFont.lfHeight * scale);
  if (bold) m.lfMessageFont.lfWeight = FW_SEMIBOLD;
  return ::CreateFontIndirectW(&m.lfMessageFont);
}

HICON program_icon(int size) {
  return static_cast<HICON>(
      ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

}  // namespace cv::app::win
