#include "platform-windows/audio/volume.hpp"

#include <endpointvolume.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform-windows/audio/endpoints.hpp"
#include "platform/audio_support.hpp"

namespace cv::platform::win::audio {

namespace {

struct OpenVolume {
  std::string id;
  Com<IAudioEndpointVolume> vol;
};

// Opens a playback endpoint (none: the console default) and its volume interface.
std::expected<OpenVolume, PlatformError> open_volume(const std::optional<std::string>& id) {
  auto en = make_enumerator();
  if (!en) return std::unexpected(en.error());
  auto dev = open_endpoint(en->get(), DeviceKind::Render, id, eConsole);
  if (!dev) return std::unexpected(dev.error());
  auto real_id = endpoint_id(dev->get());
  if (!real_id) return std::unexpected(real_id.error());
  OpenVolume out{*real_id, {}};
  const HRESULT hr = (*dev)->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, out.vol.put_void());
  if (FAILED(hr) || !out.vol) return std::unexpected(os_error_with_context("Activate(IAudioEndpointVolume)", FAILED(hr) ? hr : E_POINTER));
  return out;
}

}  // namespace

std::expected<EndpointLevel, PlatformError> endpoint_level(const std::optional<std::string>& id) {
  ComApartment com;
  auto v = open_volume(id);
  if (!v) return std::unexpected(v.error());
  BOOL muted = FALSE;
  HRESULT hr = v->vol->GetMute(&muted);
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  float level = 0;
  hr = v->vol->GetMasterVolumeLevelScalar(&level);
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  return EndpointLevel{v->id, level, muted != FALSE};
}

std::expected<void, PlatformError> set_endpoint_level(const std::string& id, float volume) {
  ComApartment com;
  auto v = open_volume(id);
  if (!v) return std::unexpected(v.error());
  const HRESULT hr = v->vol->SetMasterVolumeLevelScalar(std::clamp(volume, 0.0f, 1.0f), nullptr);
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  return {};
}

std::expected<std::pair<std::string, bool>, PlatformError> set_endpoint_mute(const std::string& id, bool mute) {
  ComApartment com;
  auto v = open_volume(id);
  if (!v) return std::unexpected(v.error());
  BOOL before = FALSE;
  HRESULT hr = v->vol->GetMute(&before);
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  hr = v->vol->SetMute(mute ? TRUE : FALSE, nullptr);
  if (FAILED(hr)) return std::unexpected(os_error(hr));
  return std::pair{v->id, before != FALSE};
}

std::expected<std::vector<EndpointLevel>, PlatformError> WinEndpointVolume::volumes() {
  std::vector<std::pair<std::string, std::string>> outputs;
  {
    ComApartment com;
    auto en = make_enumerator();
    if (!en) return std::unexpected(en.error());
    auto l = list_render_endpoints(en->get());
    if (!l) return std::unexpected(l.error());
    outputs = std::move(*l);
  }
  if (outputs.empty()) {
    auto one = endpoint_level(std::nullopt);
    if (!one) return std::unexpected(one.error());
    return std::vector<EndpointLevel>{*one};
  }
  std::vector<EndpointLevel> out;
  for (const auto& [id, name] : outputs) {
    auto l = endpoint_level(id);
    if (!l) {
      CV_LOG_DEBUG(kEndpointsTarget, fmt::format("could not silence: {}", l.error().display()), "device", name);
      continue;
    }
    out.push_back(std::move(*l));
  }
  return out;
}

std::expected<void, PlatformError> WinEndpointVolume::silence(const std::vector<std::string>& ids) {
  EndpointControl ctl{
      [](const std::string& id, float v) { return set_endpoint_level(id, v); },
      [](const std::string& id, bool m) -> std::expected<void, PlatformError> {
        auto r = set_endpoint_mute(id, m);
        if (!r) return std::unexpected(r.error());
        return {};
      }};
  return silence_endpoints(ids, ctl);
}

std::expected<void, PlatformError> WinEndpointVolume::set_volume(const EndpointLevel& level) {
  if (level.volume) {
    if (auto r = set_endpoint_level(level.id, *level.volume); !r) return r;
  }
  auto m = set_endpoint_mute(level.id, level.muted);
  if (!m) return std::unexpected(m.error());
  return {};
}

}  // namespace cv::platform::win::audio
