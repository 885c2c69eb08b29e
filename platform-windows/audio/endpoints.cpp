#include "platform-windows/audio/endpoints.hpp"

#include <propidl.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win::audio {

namespace {

EDataFlow flow_of(DeviceKind kind) { return kind == DeviceKind::Render ? eRender : eCapture; }

std::expected<Com<IPolicyConfig>, PlatformError> make_policy_config() {
  Com<IPolicyConfig> p;
  const HRESULT hr = ::CoCreateInstance(kClsidPolicyConfig, nullptr, CLSCTX_ALL, kIidPolicyConfig, p.put_void());
  if (FAILED(hr) || !p) return std::unexpected(os_error_with_context("create IPolicyConfig", FAILED(hr) ? hr : E_NOINTERFACE));
  return p;
}

}  // namespace

std::expected<Com<IMMDeviceEnumerator>, PlatformError> make_enumerator() {
  Com<IMMDeviceEnumerator> en;
  const HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                        en.put_void());
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  return en;
}

std::optional<std::string> read_string_property(IMMDevice* dev, const PROPERTYKEY& key) {
  Com<IPropertyStore> store;
  if (FAILED(dev->OpenPropertyStore(STGM_READ, store.put()))) return std::nullopt;
  PROPVARIANT v;
  ::PropVariantInit(&v);
  std::optional<std::string> out;
  if (SUCCEEDED(store->GetValue(key, &v)) && v.vt == VT_LPWSTR && v.pwszVal) {
    std::string s = from_wide(v.pwszVal);
    if (!s.empty()) out = std::move(s);
  }
  ::PropVariantClear(&v);
  return out;
}

std::expected<std::string, PlatformError> endpoint_id(IMMDevice* dev) {
  TaskMem<wchar_t> id;
  const HRESULT hr = dev->GetId(&id.p);
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  return strict_id(id.p);
}

std::string endpoint_display_name(IMMDevice* dev) {
  if (auto n = read_string_property(dev, kFriendlyName)) return *n;
  if (auto id = endpoint_id(dev)) return *id;
  return {};
}

std::optional<std::string> default_endpoint_id(IMMDeviceEnumerator* en, DeviceKind kind, ERole role) {
  Com<IMMDevice> dev;
  if (FAILED(en->GetDefaultAudioEndpoint(flow_of(kind), role, dev.put())) || !dev) return std::nullopt;
  auto id = endpoint_id(dev.get());
  if (!id) return std::nullopt;
  return *id;
}

std::expected<EndpointRecord, PlatformError> read_endpoint_record(IMMDevice* dev, DeviceKind kind,
                                                                  const std::optional<std::string>& console,
                                                                  const std::optional<std::string>& communications) {
  auto id = endpoint_id(dev);
  if (!id) return std::unexpected(id.error());
  EndpointRecord r;
  r.info.id = *id;
  r.info.name = read_string_property(dev, kFriendlyName).value_or(*id);
  r.description = read_string_property(dev, kDeviceDescription);
  r.enumerator = read_string_property(dev, kEnumeratorName);
  r.info.kind = kind;
  r.info.is_default = console && *console == r.info.id;
  r.info.is_default_communications = communications && *communications == r.info.id;
  r.info.is_virtual = is_virtual_device_name(r.info.name, r.description, r.enumerator);
  return r;
}

std::expected<std::vector<EndpointRecord>, PlatformError> list_endpoint_records(IMMDeviceEnumerator* en, DeviceKind kind) {
  const auto console = default_endpoint_id(en, kind, eConsole);
  const auto communications = default_endpoint_id(en, kind, eCommunications);
  Com<IMMDeviceCollection> all;
  HRESULT hr = en->EnumAudioEndpoints(flow_of(kind), DEVICE_STATE_ACTIVE, all.put());
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  UINT count = 0;
  hr = all->GetCount(&count);
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  std::vector<EndpointRecord> out;
  for (UINT i = 0; i < count; ++i) {
    Com<IMMDevice> dev;
    if (FAILED(all->Item(i, dev.put())) || !dev) continue;
    auto r = read_endpoint_record(dev.get(), kind, console, communications);
    if (!r) {
      CV_LOG_DEBUG(kEndpointsTarget, fmt::format("skipping audio endpoint {}: {}", i, r.error().display()), "code", r.error().code);
      continue;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

std::expected<std::vector<AudioDeviceInfo>, PlatformError> enumerate_audio_endpoints(DeviceKind kind) {
  ComApartment com;
  auto en = make_enumerator();
  if (!en) return std::unexpected(en.error());
  auto records = list_endpoint_records(en->get(), kind);
  if (!records) return std::unexpected(records.error());
  std::vector<AudioDeviceInfo> out;
  out.reserve(records->size());
  for (auto& r : *records) out.push_back(std::move(r.info));
  return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, PlatformError> list_render_endpoints(IMMDeviceEnumerator* en) {
  auto records = list_endpoint_records(en, DeviceKind::Render);
  if (!records) return std::unexpected(records.error());
  return render_order(*records);
}

std::optional<std::string> find_audio_endpoint(DeviceKind kind, std::string_view fragment) {
  auto list = enumerate_audio_endpoints(kind);
  if (!list) return std::nullopt;
  for (const auto& d : *list) {
    if (d.name.find(fragment) != std::string::npos) return d.id;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, bool>> find_cable_mic_endpoint() {
  ComApartment com;
  auto en = make_enumerator();
  if (!en) return std::nullopt;
  Com<IMMDeviceCollection> all;
  if (FAILED((*en)->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED, all.put()))) return std::nullopt;
  UINT count = 0;
  if (FAILED(all->GetCount(&count))) return std::nullopt;
  for (UINT i = 0; i < count; ++i) {
    Com<IMMDevice> dev;
    if (FAILED(all->Item(i, dev.put())) || !dev) continue;
    if (endpoint_display_name(dev.get()).find(kCableOutput) == std::string::npos) continue;
    auto id = endpoint_id(dev.get());
    DWORD state = 0;
    if (!id || FAILED(dev->GetState(&state))) return std::nullopt;
    return std::pair{*id, state == DEVICE_STATE_ACTIVE};
  }
  return std::nullopt;
}

std::expected<CableMicDevice, PlatformError> find_cable_mic_device() {
  auto list = enumerate_audio_endpoints(DeviceKind::Capture);
  if (!list) return std::unexpected(list.error());
  for (const auto& d : *list) {
    if (d.name.find(kCableOutput) != std::string::npos) return CableMicDevice{*list, d};
  }
  return std::unexpected(PlatformError::device_not_found(std::string(kCableOutput)));
}

std::string describe_endpoint_format(bool recording, std::string_view name) {
  std::optional<std::string> id;
  if (recording) {
    auto found = find_cable_mic_endpoint();
    if (found && found->second) id = found->first;
  } else {
    id = find_audio_endpoint(DeviceKind::Render, name);
  }
  if (!id) return fmt::format("{} off", name);
  auto en = make_enumerator();
  if (!en) return fmt::format("{} ?", name);
  auto dev = open_endpoint(en->get(), recording ? DeviceKind::Capture : DeviceKind::Render, id, eConsole);
  if (!dev) return fmt::format("{} ?", name);
  Com<IAudioClient> client;
  if (FAILED((*dev)->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void()))) return fmt::format("{} ?", name);
  TaskMem<WAVEFORMATEX> mix;
  if (FAILED(client->GetMixFormat(&mix.p)) || !mix.p) return fmt::format("{} ?", name);
  return fmt::format("{} {} Hz {} ch", name, mix.p->nSamplesPerSec, mix.p->nChannels);
}

std::expected<Com<IMMDevice>, PlatformError> open_endpoint(IMMDeviceEnumerator* en, DeviceKind kind,
                                                          const std::optional<std::string>& id, ERole role) {
  Com<IMMDevice> dev;
  if (!id) {
    const HRESULT hr = en->GetDefaultAudioEndpoint(flow_of(kind), role, dev.put());
    if (FAILED(hr) || !dev) {
      return std::unexpected(PlatformError::device_not_found(
          fmt::format("no default {} device ({})", to_string(kind), hr_text(FAILED(hr) ? hr : E_POINTER))));
    }
    return dev;
  }
  const auto wid = to_wide_nul(*id);
  if (FAILED(en->GetDevice(wid.data(), dev.put())) || !dev) return std::unexpected(PlatformError::device_not_found(*id));
  DWORD state = 0;
  HRESULT hr = dev->GetState(&state);
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  if (state != DEVICE_STATE_ACTIVE) return std::unexpected(PlatformError::device_not_found(inactive_endpoint_text(*id, state)));
  Com<IMMEndpoint> ep;
  hr = dev->QueryInterface(__uuidof(IMMEndpoint), ep.put_void());
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  EDataFlow flow{};
  hr = ep->GetDataFlow(&flow);
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  if (flow != flow_of(kind)) return std::unexpected(PlatformError::device_not_found(fmt::format("{} (wrong data flow)", *id)));
  return dev;
}

std::expected<void, PlatformError> set_default_endpoint(const std::string& id, EndpointRoles roles) {
  ComApartment com;
  auto en = make_enumerator();
  if (!en) return std::unexpected(en.error());
  const auto wid = to_wide_nul(id);
  {
    Com<IMMDevice> dev;
    if (FAILED((*en)->GetDevice(wid.data(), dev.put())) || !dev) return std::unexpected(PlatformError::device_not_found(id));
  }
  auto policy = make_policy_config();
  if (!policy) return std::unexpected(policy.error());
  std::vector<ERole> set;
  switch (roles) {
    case EndpointRoles::Console: set = {eConsole}; break;
    case EndpointRoles::Multimedia: set = {eMultimedia}; break;
    case EndpointRoles::Communications: set = {eCommunications}; break;
    case EndpointRoles::All: set = {eConsole, eMultimedia, eCommunications}; break;
  }
  for (ERole r : set) {
    const HRESULT hr = (*policy)->SetDefaultEndpoint(wid.data(), r);
    if (FAILED(hr)) return std::unexpected(os_error_with_context("SetDefaultEndpoint", hr));
  }
  return {};
}

std::expected<void, PlatformError> set_endpoint_visibility(const std::string& id, bool visible) {
  ComApartment com;
  auto policy = make_policy_config();
  if (!policy) return std::unexpected(policy.error());
  const auto wid = to_wide_nul(id);
  const HRESULT hr = (*policy)->SetEndpointVisibility(wid.data(), visible ? TRUE : FALSE);
  if (FAILED(hr)) return std::unexpected(os_error_with_context("SetEndpointVisibility", hr));
  return {};
}

std::expected<void, PlatformError> set_cable_mic_visible(bool visible) {
  auto found = find_cable_mic_endpoint();
  if (!found) return std::unexpected(PlatformError::device_not_found(std::string(kCableOutput)));
  if (found->second == visible) return {};
  if (auto r = set_endpoint_visibility(found->first, visible); !r) return r;
  // Windows reports the new state a little later; wait for it (about 2 s at most).
  for (int i = 0; i < 40; ++i) {
    auto now = find_cable_mic_endpoint();
    if (now && now->second == visible) break;
    if (i + 1 < 40) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  CV_LOG_INFO(kEndpointsTarget, "virtual cable microphone switched", "enabled", visible);
  return {};
}

}  // namespace cv::platform::win::audio
