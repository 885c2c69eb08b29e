#include "platform-windows/power/win_power.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <powrprof.h>
// clang-format on

#include <condition_variable>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "platform-windows/message_window.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {

static_assert(sizeof(GUID) == sizeof(display::Guid));

namespace {

constexpr std::string_view kPowerLog = "corvane_platform_windows::power";
constexpr GUID kButtons{0x4f971e89, 0xeebd, 0x4455, {0xa8, 0xde, 0x9e, 0x59, 0x04, 0x0e, 0x73, 0x47}};
constexpr GUID kLidClose{0x5ca83367, 0x6e45, 0x459f, {0xa2, 0x7b, 0x47, 0x6b, 0x1d, 0x01, 0xc9, 0x36}};
constexpr GUID kLidSwitch{0xba3e0f4d, 0xb817, 0x4094, {0xa2, 0xd1, 0xd5, 0x63, 0x79, 0xe6, 0xa0, 0xf3}};
constexpr UINT kStop = WM_APP + 1;
constexpr UINT kNetwork = WM_APP + 2;
constexpr UINT_PTR kMergeTimer = 1;

GUID to_guid(const display::Guid& g) {
  GUID out;
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  std::memcpy(out.Data4, g.data4.data(), 8);
  return out;
}
display::Guid from_guid(const GUID& g) {
  display::Guid out;
  out.data1 = g.Data1;
  out.data2 = g.Data2;
  out.data3 = g.Data3;
  std::memcpy(out.data4.data(), g.Data4, 8);
  return out;
}

PlatformError power_error(DWORD code, std::string_view call) {
  return PlatformError::os(static_cast<std::int32_t>(code), fmt::format("{} failed", call));
}

struct WatchState {
  Sink<PowerEvent> sink;
  display::PowerEventFilter filter{SystemClock::instance()};
  HWND window = nullptr;
  void post(std::optional<PowerEvent> e) {
    if (e && sink) (void)sink(*e);
  }
};

// Both registrations only tell the window; the merge happens on the watch thread.
void CALLBACK interface_changed(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  PostMessageW(static_cast<HWND>(context), kNetwork, 0, 0);
}
void CALLBACK address_changed(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
  PostMessageW(static_cast<HWND>(context), kNetwork, 0, 0);
}

LRESULT CALLBACK power_window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return DefWindowProcW(w, msg, wp, lp);
  }
  auto* st = reinterpret_cast<WatchState*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  switch (msg) {
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case kStop: DestroyWindow(w); return 0;
    case kNetwork: SetTimer(w, kMergeTimer, 500, nullptr); return 0;
    case WM_TIMER:
      if (wp != kMergeTimer) break;
      KillTimer(w, kMergeTimer);
      if (st) st->post(PowerEvent::NetworkChanged);
      return 0;
    case WM_POWERBROADCAST:
      if (st) st->post(power_broadcast_event(st->filter, static_cast<unsigned>(wp), reinterpret_cast<const void*>(lp)));
      return TRUE;
    default: break;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

std::optional<PowerEvent> power_broadcast_event(display::PowerEventFilter& filter, unsigned type, const void* setting) {
  switch (type) {
    case PBT_APMSUSPEND: return filter.suspend();
    case PBT_APMRESUMESUSPEND:
    case PBT_APMRESUMEAUTOMATIC: return filter.resume();
    case PBT_POWERSETTINGCHANGE: {
      const auto* s = static_cast<const POWERBROADCAST_SETTING*>(setting);
      if (!s || !IsEqualGUID(s->PowerSetting, kLidSwitch) || s->DataLength == 0) return std::nullopt;
      std::uint32_t v = 0;
      if (s->DataLength >= 4) {
        std::memcpy(&v, s->Data, 4);
      } else {
        v = s->Data[0];
      }
      return filter.lid(v == 0);
    }
    default: return std::nullopt;
  }
}

std::expected<display::Guid, PlatformError> WinPowerSchemes::active_scheme() {
  GUID* g = nullptr;
  const DWORD rc = PowerGetActiveScheme(nullptr, &g);
  if (rc != 0 || !g) return std::unexpected(power_error(rc, "PowerGetActiveScheme"));
  auto out = from_guid(*g);
  LocalFree(g);
  return out;
}

std::expected<void, PlatformError> WinPowerSchemes::set_active_scheme(const display::Guid& scheme) {
  const GUID g = to_guid(scheme);
  if (const DWORD rc = PowerSetActiveScheme(nullptr, &g); rc != 0) {
    return std::unexpected(power_error(rc, "PowerSetActiveScheme"));
  }
  return {};
}

std::expected<std::uint32_t, PlatformError> WinPowerSchemes::read_lid(const display::Guid& scheme, bool ac) {
  const GUID g = to_guid(scheme);
  DWORD v = 0;
  const DWORD rc = ac ? PowerReadACValueIndex(nullptr, &g, &kButtons, &kLidClose, &v)
                      : PowerReadDCValueIndex(nullptr, &g, &kButtons, &kLidClose, &v);
  if (rc != 0) return std::unexpected(power_error(rc, ac ? "PowerReadACValueIndex" : "PowerReadDCValueIndex"));
  return v;
}

std::expected<void, PlatformError> WinPowerSchemes::write_lid(const display::Guid& scheme, bool ac, std::uint32_t v) {
  const GUID g = to_guid(scheme);
  const DWORD rc = ac ? PowerWriteACValueIndex(nullptr, &g, &kButtons, &kLidClose, v)
                      : PowerWriteDCValueIndex(nullptr, &g, &kButtons, &kLidClose, v);
  if (rc != 0) return std::unexpected(power_error(rc, ac ? "PowerWriteACValueIndex" : "PowerWriteDCValueIndex"));
  return {};
}

std::filesystem::path default_lid_backup_path() {
  wchar_t buf[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
  std::optional<std::string> local;
  if (n > 0 && n < MAX_PATH) local = from_wide(std::wstring_view(buf, n));
  std::error_code ec;
  return display::lid_backup_path(local, std::filesystem::temp_directory_path(ec));
}

display::KeepAwake::SetExecutionState thread_execution_state() {
  return [](std::uint32_t state) { (void)SetThreadExecutionState(static_cast<EXECUTION_STATE>(state)); };
}

WinPowerControl::WinPowerControl(std::filesystem::path lid_backup, std::shared_ptr<display::PowerSchemes> schemes,
                                 display::KeepAwake::SetExecutionState execution_state)
    : backup_(std::move(lid_backup)), schemes_(std::move(schemes)), keep_awake_(std::move(execution_state)) {}

WinPowerControl::~WinPowerControl() {
  {
    std::lock_guard lk(watchers_mu_);
    for (auto& w : watchers_) {
      PostMessageW(static_cast<HWND>(w.window), kStop, 0, 0);
      if (w.thread.joinable()) w.thread.join();
    }
    watchers_.clear();
  }
  // After the watchers: the thread clears the request on its way out.
  keep_awake_.stop();
}

std::expected<void, PlatformError> WinPowerControl::set_lid_action(bool do_nothing) {
  return display::set_lid_action(*schemes_, backup_, do_nothing);
}

void WinPowerControl::set_keep_awake(bool on) { keep_awake_.set(on); }

std::expected<void, PlatformError> WinPowerControl::start_power_watcher(Sink<PowerEvent> sink) {
  struct Setup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    HWND window = nullptr;
    std::string error;
  };
  auto setup = std::make_shared<Setup>();
  std::thread t;
  try {
    t = std::thread([setup, sink = std::move(sink)]() mutable {
      name_this_thread("cv-power-watch");
      WatchState st;
      st.sink = std::move(sink);
      auto report = [&](HWND w, std::string e) {
        std::lock_guard lk(setup->mu);
        setup->done = true;
        setup->window = w;
        setup->error = std::move(e);
        setup->cv.notify_all();
      };
      auto w = create_message_window("CorvanePowerWatch", power_window_proc, &st, /*message_only=*/false);
      if (!w) {
        report(nullptr, "power watch window: " + w.error().display());
        return;
      }
      st.window = *w;
      HPOWERNOTIFY lid = RegisterPowerSettingNotification(*w, &kLidSwitch, DEVICE_NOTIFY_WINDOW_HANDLE);
      if (!lid) {
        CV_LOG_WARN(kPowerLog, fmt::format("lid notification unavailable (desktop PC?): {}",
                                           system_message(hresult_from_win32(GetLastError()))));
      }
      HANDLE iface = nullptr, addr = nullptr;
      if (auto rc = NotifyIpInterfaceChange(AF_UNSPEC, interface_changed, *w, FALSE, &iface); rc != NO_ERROR) {
        CV_LOG_WARN(kPowerLog, fmt::format("NotifyIpInterfaceChange failed: {}", rc));
        iface = nullptr;
      }
      if (auto rc = NotifyUnicastIpAddressChange(AF_INET, address_changed, *w, FALSE, &addr); rc != NO_ERROR) {
        CV_LOG_WARN(kPowerLog, fmt::format("NotifyUnicastIpAddressChange failed: {}", rc));
        addr = nullptr;
      }
      report(*w, {});
      run_message_loop();
      if (iface) CancelMibChangeNotify2(iface);
      if (addr) CancelMibChangeNotify2(addr);
      if (lid) UnregisterPowerSettingNotification(lid);
    });
  } catch (const std::exception& e) {
    return std::unexpected(PlatformError::other(fmt::format("spawn power watcher: {}", e.what())));
  }
  std::unique_lock lk(setup->mu);
  setup->cv.wait(lk, [&] { return setup->done; });
  if (!setup->window) {
    lk.unlock();
    t.join();
    return std::unexpected(PlatformError::other(setup->error.empty() ? "power watcher died during setup" : setup->error));
  }
  std::lock_guard wl(watchers_mu_);
  watchers_.push_back({std::move(t), setup->window});
  return {};
}

}  // namespace cv::platform::win
