#include "platform-windows/audio/sessions.hpp"

#include <audiopolicy.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform-windows/audio/endpoints.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win::audio {

std::expected<std::vector<SessionProcess>, PlatformError> list_audio_sessions(const std::string& capture_id) {
  ComApartment com;
  auto en = make_enumerator();
  if (!en) return std::unexpected(en.error());
  auto dev = open_endpoint(en->get(), DeviceKind::Capture, capture_id, eCommunications);
  if (!dev) return std::unexpected(dev.error());
  Com<IAudioSessionManager2> mgr;
  HRESULT hr = (*dev)->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr, mgr.put_void());
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  Com<IAudioSessionEnumerator> sessions;
  hr = mgr->GetSessionEnumerator(sessions.put());
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  int count = 0;
  hr = sessions->GetCount(&count);
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  const DWORD own = ::GetCurrentProcessId();
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < count; ++i) {
    Com<IAudioSessionControl> ctl;
    if (FAILED(sessions->GetSession(i, ctl.put())) || !ctl) continue;
    AudioSessionState state{};
    if (FAILED(ctl->GetState(&state)) || state != AudioSessionStateActive) continue;
    Com<IAudioSessionControl2> ctl2;
    if (FAILED(ctl->QueryInterface(__uuidof(IAudioSessionControl2), ctl2.put_void()))) continue;
    if (ctl2->IsSystemSoundsSession() == S_OK) continue;
    DWORD pid = 0;
    if (FAILED(ctl2->GetProcessId(&pid)) || pid == 0 || pid == own) continue;
    if (std::find(pids.begin(), pids.end(), pid) != pids.end()) continue;
    pids.push_back(pid);
  }
  std::vector<SessionProcess> out;
  for (auto pid : pids) out.push_back({session_process_name(pid), pid});
  return out;
}

std::string session_process_name(std::uint32_t pid) {
  HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return fmt::format("pid {}", pid);
  wchar_t buf[1024];
  DWORD n = 1024;
  const BOOL ok = ::QueryFullProcessImageNameW(p, PROCESS_NAME_NATIVE, buf, &n);
  ::CloseHandle(p);
  if (!ok) return fmt::format("pid {}", pid);
  return image_file_name(from_wide(std::wstring_view(buf, n)));
}

std::vector<std::string> virtual_mic_users() {
  auto id = find_audio_endpoint(DeviceKind::Capture, kCableOutput);
  if (!id) return {};
  auto l = list_audio_sessions(*id);
  if (!l) return {};
  std::vector<std::string> names;
  for (auto& s : *l) names.push_back(std::move(s.name));
  return names;
}

}  // namespace cv::platform::win::audio
