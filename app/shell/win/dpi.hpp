#pragma once
// Scales of monitors and windows for a per-monitor aware program (the awareness itself comes from
// the program's manifest), and the system frame at a given scale. The calls of newer Windows
// versions are looked up at run time; without them the system's one DPI stands in.
#include <windows.h>

#include "app/shell/placement.hpp"
#include "app/shell/web_host.hpp"

namespace cv::app::win {

// A monitor's effective DPI; the system's DPI where Windows cannot tell one monitor's, 96 when
// the monitor's cannot be read.
UINT monitor_dpi(HMONITOR monitor);

// The DPI a window is drawn at: its own, else its monitor's.
UINT window_dpi(HWND window);

// What a window of `style` and `ex_style` (without a menu) has around its client area at `dpi`.
Frame window_frame(DWORD style, DWORD ex_style, UINT dpi);

// The size in pixels of the system's small (SM_CXSMICON) or large (SM_CXICON) icons at `dpi`.
int icon_size(int metric, UINT dpi);

// The program's icon (its resource script's icon 1, drawn in several sizes) at `size` pixels:
// the drawn size that fits, scaled by Windows otherwise; null when it cannot be loaded.
HICON program_icon(int size);

// A monitor's place, size, work area and whether it is the primary one, as Windows reports them
// (name and scale are the caller's).
Monitor monitor_from(const MONITORINFO& mi);

// The monitor a window is on (the nearest one), its work area and the window's `dpi` as scale.
Monitor monitor_of(HWND window, UINT dpi);

// The system's message font (the text of dialogs) at `dpi`, `scale` times its size, semibold
// when `bold`; null when it cannot be made. The caller deletes it.
HFONT message_font(UINT dpi, double scale, bool bold);

// The scale factor of a DPI (96 is 1.0).
inline double scale_of(UINT dpi) { return dpi / 96.0; }

}  // namespace cv::app::win
