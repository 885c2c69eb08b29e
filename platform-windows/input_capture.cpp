#include "platform-windows/input_capture.hpp"

#include <cstdlib>
#include <future>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "platform-windows/capture_logic.hpp"
#include "platform-windows/message_window.hpp"
#include "platform-windows/platform.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {

namespace {

constexpr std::string_view kTarget = "corvane_platform_windows::input";
constexpr UINT kTakeHotkeys = WM_APP + 1;
constexpr UINT kQuit = WM_APP + 2;

std::string error_text(DWORD err) { return system_message(hresult_from_win32(err)); }

// ---------------------------------------------------------------------------------------------
// System cursors

// Set while this process has replaced system cursors, so that an exit without stop still gives
// the user their cursor back: the replacement outlives the process otherwise.
std::atomic<bool> g_cursors_replaced{false};

void restore_cursors_at_exit() {
  if (g_cursors_replaced.exchange(false)) ::SystemParametersInfoW(SPI_SETCURSORS, 0, nullptr, 0);
}

class SystemCalls final : public CaptureSystem {
public:
  bool set_cursor_pos(int x, int y) override { return ::SetCursorPos(x, y) != 0; }
  HCURSOR create_blank_cursor() override {
    std::array<BYTE, 128> and_mask;
    std::array<BYTE, 128> xor_mask;
    and_mask.fill(0xFF);
    xor_mask.fill(0x00);
    return ::CreateCursor(nullptr, 0, 0, 32, 32, and_mask.data(), xor_mask.data());
  }
  bool set_system_cursor(HCURSOR cursor, DWORD id) override {
    if (!::SetSystemCursor(cursor, id)) return false;
    if (!g_cursors_replaced.exchange(true)) {
      static std::once_flag once;
      std::call_once(once, [] { std::atexit(restore_cursors_at_exit); });
    }
    return true;
  }
  void destroy_cursor(HCURSOR cursor) override { ::DestroyCursor(cursor); }
  bool restore_cursors() override {
    g_cursors_replaced = false;
    return ::SystemParametersInfoW(SPI_SETCURSORS, 0, nullptr, 0) != 0;
  }
  DWORD last_error() override { return ::GetLastError(); }
};

// ---------------------------------------------------------------------------------------------
// The capture thread

struct HookState {
  CaptureLogic logic;
  Sink<LocalInput> sink;
  std::shared_ptr<WinInputCapture::Shared> shared;
  bool sink_open = true;
  bool busy = false;
};

// Only the capture thread's hook and window procedures reach it.
thread_local HookState* t_hook = nullptr;

class BusyGuard {
public:
  explicit BusyGuard(HookState& s) : s_(s) { s_.busy = true; }
  ~BusyGuard() { s_.busy = false; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

private:
  HookState& s_;
};

CaptureMode mode_of(const HookState& s) { return static_cast<CaptureMode>(s.shared->mode.load(std::memory_order_relaxed)); }

// Hands an event on; a closed channel drops it, and nothing is sent after that.
void emit(HookState& s, const LocalInput& e) noexcept {
  if (!s.sink_open) return;
  try {
    if (!s.sink(e)) s.sink_open = false;
  } catch (...) {
    // The event is lost; the hook carries on.
  }
}

// Runs one decision: the event (if any) goes out, and the verdict says whether Windows gets
// the input. Anything that goes wrong lets the input through.
template <class Decide>
bool decide_and_emit(HookState& s, Decide&& decide) noexcept {
  BusyGuard busy(s);
  HookVerdict v;
  try {
    v = decide();
  } catch (...) {
    return false;
  }
  if (v.event) emit(s, *v.event);
  return v.swallow;
}

LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM wp, LPARAM lp) {
  HookState* s = t_hook;
  if (code != HC_ACTION || lp == 0 || !s || s->busy) return ::CallNextHookEx(nullptr, code, wp, lp);
  const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
  if (carries_marker(k->dwExtraInfo)) return ::CallNextHookEx(nullptr, code, wp, lp);
  bool down;
  switch (wp) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: down = true; break;
    case WM_KEYUP:
    case WM_SYSKEYUP: down = false; break;
    default: return ::CallNextHookEx(nullptr, code, wp, lp);
  }
  const ClassifiedKey key = classify_key(k->vkCode, k->scanCode, (k->flags & LLKHF_EXTENDED) != 0);
  if (decide_and_emit(*s, [&] { return s->logic.keyboard(key, down, mode_of(*s)); })) return 1;
  return ::CallNextHookEx(nullptr, code, wp, lp);
}

std::optional<MouseRecord> mouse_record(WPARAM wp, const MSLLHOOKSTRUCT& m) {
  using K = MouseRecord::Kind;
  const auto high = static_cast<WORD>(m.mouseData >> 16);
  switch (wp) {
    case WM_MOUSEMOVE: return MouseRecord{K::Move, m.pt.x, m.pt.y};
    case WM_LBUTTONDOWN: return MouseRecord{K::ButtonDown, 0, 0, 0};
    case WM_LBUTTONUP: return MouseRecord{K::ButtonUp, 0, 0, 0};
    case WM_RBUTTONDOWN: return MouseRecord{K::ButtonDown, 0, 0, 1};
    case WM_RBUTTONUP: return MouseRecord{K::ButtonUp, 0, 0, 1};
    case WM_MBUTTONDOWN: return MouseRecord{K::ButtonDown, 0, 0, 2};
    case WM_MBUTTONUP: return MouseRecord{K::ButtonUp, 0, 0, 2};
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP:
      if (high != XBUTTON1 && high != XBUTTON2) return std::nullopt;
      return MouseRecord{wp == WM_XBUTTONDOWN ? K::ButtonDown : K::ButtonUp, 0, 0,
                         static_cast<std::uint8_t>(high == XBUTTON1 ? 3 : 4)};
    case WM_MOUSEWHEEL: return MouseRecord{K::Wheel, 0, 0, 0, static_cast<std::int16_t>(high)};
    case WM_MOUSEHWHEEL: return MouseRecord{K::HWheel, 0, 0, 0, static_cast<std::int16_t>(high)};
    default: return std::nullopt;
  }
}

LRESULT CALLBACK mouse_hook_proc(int code, WPARAM wp, LPARAM lp) {
  HookState* s = t_hook;
  if (code != HC_ACTION || lp == 0 || !s || s->busy) return ::CallNextHookEx(nullptr, code, wp, lp);
  const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lp);
  if (carries_marker(m->dwExtraInfo)) return ::CallNextHookEx(nullptr, code, wp, lp);
  const auto record = mouse_record(wp, *m);
  if (!record) return ::CallNextHookEx(nullptr, code, wp, lp);
  if (decide_and_emit(*s, [&] { return s->logic.mouse(*record, mode_of(*s)); })) return 1;
  return ::CallNextHookEx(nullptr, code, wp, lp);
}

// Relative motion for the engine, also while the cursor is stuck at an edge or held still.
void raw_input(LPARAM lp) noexcept {
  RAWINPUT ri;
  UINT size = sizeof(ri);
  if (::GetRawInputData(reinterpret_cast<HRAWINPUT>(lp), RID_INPUT, &ri, &size, sizeof(RAWINPUTHEADER)) == static_cast<UINT>(-1))
    return;
  if (ri.header.dwType != RIM_TYPEMOUSE) return;
  HookState* s = t_hook;
  if (!s || s->busy || carries_marker(ri.data.mouse.ulExtraInformation)) return;
  RawMouseRecord r;
  r.last_x = ri.data.mouse.lLastX;
  r.last_y = ri.data.mouse.lLastY;
  if (ri.data.mouse.usFlags & MOUSE_MOVE_ABSOLUTE) {
    r.absolute = true;
    const bool virtual_desktop = (ri.data.mouse.usFlags & MOUSE_VIRTUAL_DESKTOP) != 0;
    r.width = ::GetSystemMetrics(virtual_desktop ? SM_CXVIRTUALSCREEN : SM_CXSCREEN);
    r.height = ::GetSystemMetrics(virtual_desktop ? SM_CYVIRTUALSCREEN : SM_CYSCREEN);
  }
  BusyGuard busy(*s);
  std::optional<LocalInput> e;
  try {
    e = s->logic.raw_motion(r);
  } catch (...) {
    return;
  }
  if (e) emit(*s, *e);
}

void take_pending_hotkeys(HookState& s) noexcept {
  try {
    std::optional<std::vector<HotkeyBinding>> list;
    {
      std::lock_guard lk(s.shared->pending_mu);
      list.swap(s.shared->pending_hotkeys);
    }
    if (list) s.logic.set_bindings(std::move(*list));
  } catch (...) {
    // Keeps the bindings it had.
  }
}

LRESULT CALLBACK input_sink_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INPUT: raw_input(lp); break;
    case kTakeHotkeys:
      if (HookState* s = t_hook; s && !s->busy) take_pending_hotkeys(*s);
      return 0;
    case kQuit: ::DestroyWindow(hwnd); return 0;
    case WM_DESTROY: ::PostQuitMessage(0); return 0;
    default: break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

void remove_raw_mouse() {
  RAWINPUTDEVICE dev{1, 2, RIDEV_REMOVE, nullptr};
  ::RegisterRawInputDevices(&dev, 1, sizeof(dev));
}

// Setup report: nothing for success, else the failure text.
using SetupReport = std::promise<std::optional<std::string>>;

void input_capture_thread(SetupReport& report, Sink<LocalInput> sink, std::shared_ptr<WinInputCapture::Shared> shared) {
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  std::optional<std::vector<HotkeyBinding>> first;
  {
    std::lock_guard lk(shared->pending_mu);
    first.swap(shared->pending_hotkeys);
  }
  HookState state{CaptureLogic(first ? std::move(*first) : std::vector<HotkeyBinding>{}), std::move(sink), shared};
  t_hook = &state;
  struct ClearSlot {
    ~ClearSlot() { t_hook = nullptr; }
  } clear_slot;

  const auto fail = [&](const PlatformError& e) { report.set_value(fmt::format("input capture setup failed: {}", e.text)); };
  auto window = create_message_window("CorvaneInputSink", input_sink_wnd_proc, nullptr, true);
  if (!window) return fail(window.error());
  const HWND hwnd = *window;
  RAWINPUTDEVICE dev{1, 2, RIDEV_INPUTSINK, hwnd};
  if (!::RegisterRawInputDevices(&dev, 1, sizeof(dev))) {
    const auto e = last_os_error("RegisterRawInputDevices");
    ::DestroyWindow(hwnd);
    return fail(e);
  }
  const HINSTANCE module = ::GetModuleHandleW(nullptr);
  if (!module) {
    const auto e = last_os_error("GetModuleHandleW");
    remove_raw_mouse();
    ::DestroyWindow(hwnd);
    return fail(e);
  }
  const HHOOK keyboard = ::SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, module, 0);
  if (!keyboard) {
    const auto e = last_os_error("SetWindowsHookExW(WH_KEYBOARD_LL)");
    remove_raw_mouse();
    ::DestroyWindow(hwnd);
    return fail(e);
  }
  const HHOOK mouse = ::SetWindowsHookExW(WH_MOUSE_LL, mouse_hook_proc, module, 0);
  if (!mouse) {
    const auto e = last_os_error("SetWindowsHookExW(WH_MOUSE_LL)");
    ::UnhookWindowsHookEx(keyboard);
    remove_raw_mouse();
    ::DestroyWindow(hwnd);
    return fail(e);
  }

  shared->window.store(hwnd);
  // A binding list handed over between taking the first one and publishing the window would
  // otherwise wait for the next change.
  ::PostMessageW(hwnd, kTakeHotkeys, 0, 0);
  report.set_value(std::nullopt);

  run_message_loop();

  HWND expected = hwnd;
  shared->window.compare_exchange_strong(expected, nullptr);
  ::UnhookWindowsHookEx(keyboard);
  ::UnhookWindowsHookEx(mouse);
  remove_raw_mouse();
  if (::IsWindow(hwnd)) ::DestroyWindow(hwnd);  // the loop ended on a failed GetMessageW
}

}  // namespace

void restore_system_cursors() {
  g_cursors_replaced = false;
  if (!::SystemParametersInfoW(SPI_SETCURSORS, 0, nullptr, 0))
    CV_LOG_WARN(kTarget, fmt::format("restoring system cursors failed: {}", error_text(::GetLastError())));
}

std::shared_ptr<CaptureSystem> system_capture_calls() { return std::make_shared<SystemCalls>(); }

WinInputCapture::WinInputCapture(std::shared_ptr<CaptureSystem> sys) : sys_(std::move(sys)) {}

WinInputCapture::~WinInputCapture() { stop(); }

std::expected<void, PlatformError> WinInputCapture::start(Sink<LocalInput> sink) {
  std::lock_guard lk(thread_mu_);
  if (thread_) return std::unexpected(PlatformError::other("input capture already started"));
  ensure_dpi_awareness();
  auto report = std::make_shared<SetupReport>();
  auto result = report->get_future();
  std::jthread t;
  try {
    t = std::jthread([report = std::move(report), sink = std::move(sink), shared = shared_]() mutable {
      name_this_thread("cv-input-capture");
      try {
        input_capture_thread(*report, std::move(sink), std::move(shared));
      } catch (...) {
        // Ends the thread; start() hears of it through the broken report.
      }
      report.reset();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(PlatformError::other(fmt::format("spawn input thread: {}", e.code().message())));
  }
  std::optional<std::string> failure;
  try {
    failure = result.get();
  } catch (const std::future_error&) {
    t.join();
    return std::unexpected(PlatformError::other("input capture thread died during setup"));
  }
  if (failure) {
    t.join();
    return std::unexpected(PlatformError::other(std::move(*failure)));
  }
  thread_ = std::move(t);
  return {};
}

void WinInputCapture::stop() {
  {
    // Held while joining: a start meanwhile would share the window slot with the old thread.
    std::lock_guard lk(thread_mu_);
    if (thread_) {
      if (const HWND hwnd = shared_->window.load()) ::PostMessageW(hwnd, kQuit, 0, 0);
      thread_->join();
      thread_.reset();
    }
  }
  shared_->mode.store(0, std::memory_order_relaxed);
  std::lock_guard lk(cursor_mu_);
  if (cursor_hidden_) restore_cursors_locked();
}

void WinInputCapture::set_remote(CaptureMode mode) { shared_->mode.store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed); }

void WinInputCapture::set_hotkeys(std::vector<HotkeyBinding> bindings) {
  {
    std::lock_guard lk(shared_->pending_mu);
    shared_->pending_hotkeys = std::move(bindings);
  }
  if (const HWND hwnd = shared_->window.load()) ::PostMessageW(hwnd, kTakeHotkeys, 0, 0);
}

void WinInputCapture::warp_cursor(std::int32_t x, std::int32_t y) {
  if (!sys_->set_cursor_pos(x, y)) CV_LOG_DEBUG(kTarget, fmt::format("SetCursorPos({},{}) failed: {}", x, y, error_text(sys_->last_error())));
}

void WinInputCapture::restore_cursors_locked() {
  if (!sys_->restore_cursors()) CV_LOG_WARN(kTarget, fmt::format("restoring system cursors failed: {}", error_text(sys_->last_error())));
  cursor_hidden_ = false;
}

void WinInputCapture::set_cursor_visible(bool visible) {
  std::lock_guard lk(cursor_mu_);
  if (visible) {
    if (cursor_hidden_) restore_cursors_locked();
    return;
  }
  if (cursor_hidden_) return;
  for (const DWORD id : kSystemCursorIds) {
    // The system takes over (and destroys) each installed cursor, so every id gets its own.
    const HCURSOR blank = sys_->create_blank_cursor();
    bool ok = blank != nullptr;
    DWORD err = ok ? 0 : sys_->last_error();
    if (ok && !sys_->set_system_cursor(blank, id)) {
      err = sys_->last_error();
      sys_->destroy_cursor(blank);  // not taken over
      ok = false;
    }
    if (!ok) {
      CV_LOG_WARN(kTarget, fmt::format("hiding the cursor failed: {}", error_text(err)));
      restore_cursors_locked();  // puts back the ones already replaced
      return;
    }
  }
  cursor_hidden_ = true;
}

CaptureMode WinInputCapture::mode() const { return static_cast<CaptureMode>(shared_->mode.load(std::memory_order_relaxed)); }

bool WinInputCapture::cursor_hidden() const {
  std::lock_guard lk(cursor_mu_);
  return cursor_hidden_;
}

HWND WinInputCapture::window() const { return shared_->window.load(); }

}  // namespace cv::platform::win
