#include "platform-windows/input_injector.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform-windows/keymap.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {

namespace {

constexpr std::string_view kTarget = "corvane_platform_windows::input";

class SystemCalls final : public InjectorSystem {
public:
  UINT send_input(std::span<INPUT> records) override {
    return ::SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
  }
  DWORD last_error() override { return ::GetLastError(); }
  RECT virtual_screen() override {
    return RECT{::GetSystemMetrics(SM_XVIRTUALSCREEN), ::GetSystemMetrics(SM_YVIRTUALSCREEN),
                ::GetSystemMetrics(SM_CXVIRTUALSCREEN), ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }
  std::optional<POINT> cursor_pos() override {
    POINT p{};
    if (!::GetCursorPos(&p)) return std::nullopt;
    return p;
  }
  bool set_cursor_pos(int x, int y) override { return ::SetCursorPos(x, y) != 0; }
  SHORT key_state(int vk) override { return ::GetKeyState(vk); }
};

INPUT mouse_record(LONG dx, LONG dy, DWORD data, DWORD flags) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  in.mi.dwExtraInfo = kCaptureMarker;
  return in;
}

INPUT button_record(std::uint8_t button, bool down) {
  switch (button) {
    case 0: return mouse_record(0, 0, 0, down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP);
    case 1: return mouse_record(0, 0, 0, down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP);
    case 2: return mouse_record(0, 0, 0, down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP);
    case 3: return mouse_record(0, 0, XBUTTON1, down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP);
    default: return mouse_record(0, 0, XBUTTON2, down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP);
  }
}

bool power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

std::shared_ptr<InjectorSystem> system_injector_calls() { return std::make_shared<SystemCalls>(); }

std::optional<INPUT> key_record(std::uint16_t code, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.dwExtraInfo = kCaptureMarker;
  const std::uint16_t scan = usage_to_scan(code);
  if (auto vk = special_key_from_hid(code)) {
    in.ki.wVk = *vk;
    if (scan != kNoKey) {
      in.ki.wScan = scan & 0xFF;
      if (scan & kExtendedScan) in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    }
  } else {
    if (scan == kNoKey) return std::nullopt;
    in.ki.wScan = scan & 0xFF;
    in.ki.dwFlags = KEYEVENTF_SCANCODE;
    if (scan & kExtendedScan) in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
  }
  if (!down) in.ki.dwFlags |= KEYEVENTF_KEYUP;
  return in;
}

LONG absolute_coordinate(std::int32_t pixel, std::int32_t origin, std::int32_t size) {
  const std::int64_t w = std::max<std::int64_t>(size, 1);
  const std::int64_t v = ((static_cast<std::int64_t>(pixel) - origin) * 65536 + w - 1) / w;
  return static_cast<LONG>(std::clamp<std::int64_t>(v, 0, 65535));
}

WinInputInjector::WinInputInjector(std::shared_ptr<InjectorSystem> sys) : sys_(std::move(sys)) {}

WinInputInjector::~WinInputInjector() {
  (void)set_mouse_acceleration(false);
  release_all();
}

bool WinInputInjector::send_inputs(std::span<INPUT> records) {
  if (records.empty()) return true;
  const UINT sent = sys_->send_input(records);
  if (sent == records.size()) return true;
  const DWORD err = sys_->last_error();
  const std::uint32_t failures = send_failures_.fetch_add(1) + 1;
  if (power_of_two(failures)) {
    CV_LOG_WARN(kTarget, fmt::format("SendInput injected {}/{} events ({}); target window may be elevated (UIPI) or the "
                                     "desktop is secure/locked (failure #{})",
                                     sent, records.size(), system_message(hresult_from_win32(err)), failures));
  }
  return false;
}

void WinInputInjector::key(std::uint16_t code, bool down) {
  auto record = key_record(code, down);
  if (!record) {
    CV_LOG_DEBUG(kTarget, fmt::format("no scancode for HID usage {:#x}", code));
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (down) held_keys_.insert(code);
    else held_keys_.erase(code);
  }
  send_inputs(std::span(&*record, 1));
}

void WinInputInjector::move_relative(std::int32_t dx, std::int32_t dy) {
  if (dx == 0 && dy == 0) return;
  INPUT in = mouse_record(dx, dy, 0, MOUSEEVENTF_MOVE);
  send_inputs(std::span(&in, 1));
}

void WinInputInjector::move_absolute(std::int32_t x, std::int32_t y) {
  const RECT vs = sys_->virtual_screen();
  INPUT in = mouse_record(absolute_coordinate(x, vs.left, vs.right), absolute_coordinate(y, vs.top, vs.bottom), 0,
                          MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE);
  if (send_inputs(std::span(&in, 1))) {
    if (auto at = sys_->cursor_pos(); at && at->x == x && at->y == y) return;
  }
  // Rounding to the absolute grid can land a pixel off; the cursor is put on the exact point.
  if (!sys_->set_cursor_pos(x, y)) {
    CV_LOG_DEBUG(kTarget, fmt::format("SetCursorPos({},{}) failed: {}", x, y, system_message(hresult_from_win32(sys_->last_error()))));
  }
}

void WinInputInjector::button(MouseButton button, bool down) {
  const auto b = static_cast<std::uint8_t>(button);
  if (b > 4) return;
  {
    std::lock_guard lk(mu_);
    if (down) held_buttons_.insert(b);
    else held_buttons_.erase(b);
  }
  INPUT in = button_record(b, down);
  send_inputs(std::span(&in, 1));
}

void WinInputInjector::wheel(std::int32_t dx, std::int32_t dy) {
  INPUT in[2];
  std::size_t n = 0;
  if (dy != 0) in[n++] = mouse_record(0, 0, static_cast<DWORD>(dy), MOUSEEVENTF_WHEEL);
  if (dx != 0) in[n++] = mouse_record(0, 0, static_cast<DWORD>(dx), MOUSEEVENTF_HWHEEL);
  send_inputs(std::span(in, n));
}

void WinInputInjector::release_all() {
  std::set<std::uint16_t> keys;
  std::set<std::uint8_t> buttons;
  {
    std::lock_guard lk(mu_);
    keys.swap(held_keys_);
    buttons.swap(held_buttons_);
  }
  std::vector<INPUT> records;
  records.reserve(keys.size() + buttons.size());
  for (std::uint8_t b : buttons) records.push_back(button_record(b, false));
  for (std::uint16_t k : keys)
    if (auto r = key_record(k, false)) records.push_back(*r);
  send_inputs(records);
}

LockKeys WinInputInjector::lock_keys() {
  return LockKeys{(sys_->key_state(VK_CAPITAL) & 1) != 0, (sys_->key_state(VK_NUMLOCK) & 1) != 0,
                  (sys_->key_state(VK_SCROLL) & 1) != 0};
}

std::expected<void, PlatformError> WinInputInjector::set_mouse_acceleration(bool on) {
  std::lock_guard lk(mu_);
  if (on) {
    if (saved_mouse_) return {};
    std::array<int, 3> params{};
    if (!::SystemParametersInfoW(SPI_GETMOUSE, 0, params.data(), 0)) return std::unexpected(last_os_error("SPI_GETMOUSE"));
    std::array<int, 3> flat = params;
    flat[2] = 0;
    if (!::SystemParametersInfoW(SPI_SETMOUSE, 0, flat.data(), 0)) return std::unexpected(last_os_error("SPI_SETMOUSE"));
    saved_mouse_ = params;
    return {};
  }
  if (!saved_mouse_) return {};
  std::array<int, 3> params = *saved_mouse_;
  saved_mouse_.reset();
  if (!::SystemParametersInfoW(SPI_SETMOUSE, 0, params.data(), 0)) return std::unexpected(last_os_error("SPI_SETMOUSE restore"));
  return {};
}

}  // namespace cv::platform::win
