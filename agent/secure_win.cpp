#include "agent/secure_win.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform-windows/win.hpp"
#include "service/client_win.hpp"

namespace cv::agent {

namespace {

constexpr std::string_view kTarget = "corvane_agent::secure";
constexpr auto kConnectTimeout = std::chrono::milliseconds(100);
constexpr auto kWriteTimeout = std::chrono::milliseconds(250);
constexpr auto kRest = std::chrono::seconds(2);

class WinKeyState final : public input::KeyStateSystem {
public:
  bool key_down(std::uint8_t vk) override { return (::GetAsyncKeyState(vk) & 0x8000) != 0; }
  std::uint16_t scan_code_ex(std::uint8_t vk) override { return static_cast<std::uint16_t>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX)); }
  std::uint32_t send(const std::vector<input::StuckRelease>& records) override {
    std::vector<INPUT> in;
    in.reserve(records.size());
    for (const auto& r : records) {
      INPUT x{};
      if (r.kind == input::StuckRelease::Kind::Mouse) {
        x.type = INPUT_MOUSE;
        x.mi.dwExtraInfo = platform::kCaptureMarker;
        switch (r.button) {
          case platform::MouseButton::Left: x.mi.dwFlags = MOUSEEVENTF_LEFTUP; break;
          case platform::MouseButton::Right: x.mi.dwFlags = MOUSEEVENTF_RIGHTUP; break;
          case platform::MouseButton::Middle: x.mi.dwFlags = MOUSEEVENTF_MIDDLEUP; break;
          case platform::MouseButton::Extra1: x.mi.dwFlags = MOUSEEVENTF_XUP; x.mi.mouseData = XBUTTON1; break;
          case platform::MouseButton::Extra2: x.mi.dwFlags = MOUSEEVENTF_XUP; x.mi.mouseData = XBUTTON2; break;
        }
      } else {
        x.type = INPUT_KEYBOARD;
        x.ki.wVk = r.vk;
        x.ki.wScan = r.scan & 0xFF;
        x.ki.dwFlags = KEYEVENTF_KEYUP | (r.extended ? KEYEVENTF_EXTENDEDKEY : 0);
        x.ki.dwExtraInfo = platform::kCaptureMarker;
      }
      in.push_back(x);
    }
    if (in.empty()) return 0;
    return ::SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
  }
};

}  // namespace

service::ServiceRequest helper_request(const input::HelperInput& in) {
  using namespace service::request;
  return std::visit(
      [](const auto& r) -> service::ServiceRequest {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, input::helper::Key>) return Key{r.code, r.down};
        else if constexpr (std::is_same_v<T, input::helper::MoveRelative>) return MoveRelative{r.dx, r.dy};
        else if constexpr (std::is_same_v<T, input::helper::MoveAbsolute>) return MoveAbsolute{r.x, r.y};
        else if constexpr (std::is_same_v<T, input::helper::Button>) return Button{static_cast<std::uint8_t>(r.button), r.down};
        else if constexpr (std::is_same_v<T, input::helper::Wheel>) return Wheel{r.dx, r.dy};
        else return ReleaseAll{};
      },
      in);
}

PipeHelperSink::PipeHelperSink(PipeOpener open, const Clock& clock, std::string pipe)
    : open_(std::move(open)), clock_(clock), pipe_(std::move(pipe)) {}

bool PipeHelperSink::send(const input::HelperInput& request) {
  std::lock_guard lk(mu_);
  const service::ServiceRequest wire = helper_request(request);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!conn_) {
      if (last_failure_ && clock_.now() - *last_failure_ < kRest) return false;
      auto c = open_(pipe_, kConnectTimeout);
      if (!c) {
        CV_LOG_DEBUG(kTarget, fmt::format("helper pipe unreachable: {}", c.error().display()));
        last_failure_ = clock_.now();
        return false;
      }
      conn_.emplace(std::move(*c));
    }
    auto w = service::helper_pipe_send(*conn_, wire, kWriteTimeout);
    if (w) return true;
    CV_LOG_DEBUG(kTarget, fmt::format("helper pipe write failed: {}", w.error().display()));
    conn_.reset();
  }
  last_failure_ = clock_.now();
  return false;
}

bool WinDesktopProbe::input_desktop_is_secure() {
  HDESK desk = ::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!desk) return ::GetLastError() == ERROR_ACCESS_DENIED;
  wchar_t name[128]{};
  DWORD need = 0;
  bool secure = false;
  if (::GetUserObjectInformationW(desk, UOI_NAME, name, sizeof(name), &need)) {
    secure = !platform::win::ascii_iequal(platform::win::from_wide_buffer(name, 128), "default");
  }
  ::CloseDesktop(desk);
  return secure;
}

std::shared_ptr<platform::InputInjector> make_secure_injector(std::shared_ptr<platform::InputInjector> inner) {
  auto sink = std::make_shared<PipeHelperSink>(service::open_helper_pipe, SystemClock::instance());
  return std::make_shared<input::SecureInjector>(std::move(inner), std::make_shared<WinDesktopProbe>(), std::move(sink),
                                                 SystemClock::instance());
}

void release_stuck_keys() {
  WinKeyState system;
  input::release_stuck_keys(system);
}

}  // namespace cv::agent
