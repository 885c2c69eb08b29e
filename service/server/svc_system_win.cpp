#include "service/server/svc_system_win.hpp"

#include <windows.h>
#include <initguid.h>
#include <mmdeviceapi.h>
#include <functiondiscoverykeys_devpkey.h>
#include <netlistmgr.h>
#include <objbase.h>

#include <fmt/format.h>

#include <thread>

#include "base/log.hpp"
#include "platform-windows/win.hpp"
#include "service/server/svc_os_win.hpp"

namespace cv::service::win {

namespace pw = cv::platform::win;

namespace {

constexpr const wchar_t* kPolicyKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

// The audio policy interface that switches an endpoint's visibility (undocumented, stable
// since Windows 7); declared here with only the slot we call placed correctly.
struct DECLSPEC_NOVTABLE PolicyConfig : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetMixFormat(PCWSTR, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeviceFormat(PCWSTR, INT, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResetDeviceFormat(PCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDeviceFormat(PCWSTR, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProcessingPeriod(PCWSTR, INT, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetProcessingPeriod(PCWSTR, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetShareMode(PCWSTR, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetShareMode(PCWSTR, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyValue(PCWSTR, const PROPERTYKEY&, PROPVARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPropertyValue(PCWSTR, const PROPERTYKEY&, PROPVARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(PCWSTR, ERole) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetEndpointVisibility(PCWSTR, INT) = 0;
};
constexpr GUID kPolicyConfigClient = {0x870af99c, 0x171d, 0x4f9e, {0xaf, 0x0d, 0xe6, 0x3d, 0xf4, 0x0c, 0x2b, 0xc9}};
constexpr GUID kPolicyConfigIid = {0xf8679f50, 0x850a, 0x41cf, {0x9c, 0x72, 0x43, 0x0f, 0x29, 0x02, 0x90, 0xc8}};

template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

struct ComScope {
  bool ok;
  ComScope() : ok(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ComScope() {
    if (ok) ::CoUninitialize();
  }
};

std::string hr_text(HRESULT hr) {
  const auto msg = pw::system_message(hr);
  const auto code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr));
  return msg.empty() ? code : fmt::format("{} ({})", msg, code);
}

std::optional<std::string> read_desktop_name(HDESK d) {
  wchar_t buf[128] = {};
  DWORD needed = 0;
  if (!::GetUserObjectInformationW(d, UOI_NAME, buf, sizeof(buf), &needed)) return std::nullopt;
  return pw::from_wide_buffer(buf, 128);
}

}  // namespace

SasPolicy read_sas_policy() {
  DWORD value = 0, size = sizeof(value);
  const LONG r = ::RegGetValueW(HKEY_LOCAL_MACHINE, kPolicyKey, L"SoftwareSASGeneration", RRF_RT_REG_DWORD, nullptr,
                                &value, &size);
  return {r == ERROR_SUCCESS, r == ERROR_SUCCESS ? value : 0};
}

void check_sas_policy() {
  const auto p = read_sas_policy();
  if (p.found && (p.value == 1 || p.value == 3)) return;
  CV_LOG_WARN("corvane_service::winsvc",
              "SoftwareSASGeneration is not 1 or 3: Ctrl+Alt+Del (SendSAS) requests will be refused. Enable it with: "
              "reg add HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System /v SoftwareSASGeneration "
              "/t REG_DWORD /d 1 /f",
              "policy", p.found ? fmt::format("Some({})", p.value) : std::string("None"));
}

std::optional<SasState> SystemSasSender::send_sas() {
  const auto p = read_sas_policy();
  if (!(p.found && (p.value == 1 || p.value == 3))) return sas::NotAllowedByPolicy{};
  HMODULE lib = ::LoadLibraryExW(L"sas.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) return sas::Unavailable{"sas.dll: " + last_error_text()};
  std::optional<SasState> out;
  using SendSasFn = void(WINAPI*)(BOOL);
  auto fn = reinterpret_cast<SendSasFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "SendSAS")));
  if (!fn) {
    out = sas::Unavailable{"SendSAS export missing"};
  } else {
    fn(FALSE);
  }
  ::FreeLibrary(lib);
  return out;
}

InputDesktopInfo query_input_desktop_name() {
  HDESK d = ::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!d) return {std::nullopt, (::GetLastError() & 0xFFFF) == ERROR_ACCESS_DENIED};
  auto name = read_desktop_name(d);
  ::CloseDesktop(d);
  return {name, name && !pw::ascii_iequal(*name, "default")};
}

std::expected<std::vector<std::string>, NetworkError> make_networks_private() {
  const auto err = [](HRESULT hr) {
    auto msg = pw::system_message(hr);
    return std::unexpected(NetworkError{msg.empty() ? hr_text(hr) : std::move(msg), hr_text(hr)});
  };
  ComScope com;
  ComPtr<INetworkListManager> nlm;
  HRESULT hr = ::CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                  reinterpret_cast<void**>(nlm.out()));
  if (FAILED(hr)) return err(hr);
  ComPtr<IEnumNetworks> en;
  hr = nlm->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, en.out());
  if (FAILED(hr)) return err(hr);
  std::vector<INetwork*> nets;
  const auto release_all = [&] {
    for (auto* n : nets) n->Release();
  };
  for (;;) {
    INetwork* n = nullptr;
    ULONG fetched = 0;
    hr = en->Next(1, &n, &fetched);
    if (FAILED(hr)) {
      release_all();
      return err(hr);
    }
    if (fetched != 1 || !n) break;
    nets.push_back(n);
  }
  std::vector<std::string> changed;
  for (auto* n : nets) {
    std::string name;
    BSTR b = nullptr;
    if (SUCCEEDED(n->GetName(&b)) && b) {
      name = pw::from_wide(b);
      ::SysFreeString(b);
    }
    NLM_NETWORK_CATEGORY cat{};
    if (FAILED(n->GetCategory(&cat))) continue;
    if (cat != NLM_NETWORK_CATEGORY_PUBLIC) continue;
    hr = n->SetCategory(NLM_NETWORK_CATEGORY_PRIVATE);
    if (FAILED(hr)) {
      release_all();
      return err(hr);
    }
    changed.push_back(std::move(name));
  }
  release_all();
  return changed;
}

std::expected<void, platform::PlatformError> set_cable_mic_visible(bool visible) {
  ComScope com;
  ComPtr<IMMDeviceEnumerator> en;
  HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  reinterpret_cast<void**>(en.out()));
  if (FAILED(hr)) return std::unexpected(platform::PlatformError::os(hr, "MMDeviceEnumerator: " + hr_text(hr)));
  ComPtr<IMMDeviceCollection> all;
  hr = en->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED, all.out());
  if (FAILED(hr)) return std::unexpected(platform::PlatformError::os(hr, "EnumAudioEndpoints: " + hr_text(hr)));
  UINT count = 0;
  all->GetCount(&count);
  std::wstring id;
  DWORD state = 0;
  for (UINT i = 0; i < count && id.empty(); ++i) {
    ComPtr<IMMDevice> dev;
    if (FAILED(all->Item(i, dev.out()))) continue;
    LPWSTR raw = nullptr;
    if (FAILED(dev->GetId(&raw)) || !raw) continue;
    std::wstring this_id = raw;
    ::CoTaskMemFree(raw);
    std::string name = pw::from_wide(this_id);
    ComPtr<IPropertyStore> props;
    if (SUCCEEDED(dev->OpenPropertyStore(STGM_READ, props.out()))) {
      PROPVARIANT v;
      PropVariantInit(&v);
      if (SUCCEEDED(props->GetValue(PKEY_Device_FriendlyName, &v)) && v.vt == VT_LPWSTR) name = pw::from_wide(v.pwszVal);
      PropVariantClear(&v);
    }
    if (name.find("CABLE Output") == std::string::npos) continue;
    id = this_id;
    dev->GetState(&state);
  }
  if (id.empty()) return std::unexpected(platform::PlatformError::device_not_found("CABLE Output"));
  if ((state == DEVICE_STATE_ACTIVE) == visible) return {};
  ComPtr<PolicyConfig> policy;
  hr = ::CoCreateInstance(kPolicyConfigClient, nullptr, CLSCTX_ALL, kPolicyConfigIid,
                          reinterpret_cast<void**>(policy.out()));
  if (FAILED(hr)) return std::unexpected(platform::PlatformError::os(hr, "PolicyConfig: " + hr_text(hr)));
  hr = policy->SetEndpointVisibility(id.c_str(), visible ? 1 : 0);
  if (FAILED(hr)) return std::unexpected(platform::PlatformError::os(hr, "SetEndpointVisibility: " + hr_text(hr)));
  for (int i = 0; i < 40; ++i) {
    ComPtr<IMMDevice> dev;
    DWORD now = 0;
    if (SUCCEEDED(en->GetDevice(id.c_str(), dev.out())) && SUCCEEDED(dev->GetState(&now)) &&
        (now == DEVICE_STATE_ACTIVE) == visible) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  CV_LOG_INFO("corvane_core::platform::audio", "virtual cable microphone switched", "visible", visible);
  return {};
}

ThreadDesktop::~ThreadDesktop() {
  if (desktop_) ::CloseDesktop(static_cast<HDESK>(desktop_));
}

AttachResult ThreadDesktop::attach() {
  HDESK d = ::OpenInputDesktop(0, FALSE, GENERIC_ALL);
  if (!d) return {AttachResult::Outcome::Failed, ::GetLastError() & 0xFFFF, {}};
  const std::string name = read_desktop_name(d).value_or("");
  if (desktop_ && name == name_) {
    ::CloseDesktop(d);
    return {AttachResult::Outcome::Unchanged, 0, {}};
  }
  if (!::SetThreadDesktop(d)) {
    const DWORD err = ::GetLastError() & 0xFFFF;
    ::CloseDesktop(d);
    return {AttachResult::Outcome::Failed, err, {}};
  }
  if (desktop_) ::CloseDesktop(static_cast<HDESK>(desktop_));
  desktop_ = d;
  name_ = name;
  return {AttachResult::Outcome::Changed, 0, name};
}

std::expected<void, std::string> extend_real_displays() {
  ThreadDesktop desk;
  if (auto r = desk.attach(); r.outcome == AttachResult::Outcome::Failed) {
    CV_LOG_WARN(kHelperTarget,
                fmt::format("cannot attach to the input desktop for the display switch (error {})", r.error));
  }
  const LONG r = ::SetDisplayConfig(0, nullptr, 0, nullptr, SDC_APPLY | SDC_TOPOLOGY_EXTEND);
  if (r != 0) {
    return std::unexpected(
        platform::PlatformError::os(pw::hresult_from_win32(static_cast<std::uint32_t>(r)),
                                    "SetDisplayConfig(TOPOLOGY_EXTEND)")
            .display());
  }
  return {};
}

}  // namespace cv::service::win
