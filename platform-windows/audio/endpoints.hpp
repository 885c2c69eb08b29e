#pragma once
// The Core Audio endpoint list: listing with names, defaults and the virtual flag, the outputs
// in silencing and loopback order, the outside cable's two endpoints, opening an endpoint for a
// stream, and changing defaults and visibility through the policy-configuration interface. All
// blocking; callers run them on their own threads.
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform-windows/audio/audio_logic.hpp"
#include "platform-windows/audio/wasapi.hpp"

namespace cv::platform::win::audio {

enum class EndpointRoles : std::uint8_t { Console = 0, Multimedia = 1, Communications = 2, All = 3 };

std::expected<Com<IMMDeviceEnumerator>, PlatformError> make_enumerator();
std::expected<std::vector<EndpointRecord>, PlatformError> list_endpoint_records(IMMDeviceEnumerator* en, DeviceKind kind);
std::expected<EndpointRecord, PlatformError> read_endpoint_record(IMMDevice* dev, DeviceKind kind,
                                                                  const std::optional<std::string>& console,
                                                                  const std::optional<std::string>& communications);
std::optional<std::string> default_endpoint_id(IMMDeviceEnumerator* en, DeviceKind kind, ERole role);
std::optional<std::string> read_string_property(IMMDevice* dev, const PROPERTYKEY& key);
std::expected<std::string, PlatformError> endpoint_id(IMMDevice* dev);
std::string endpoint_display_name(IMMDevice* dev);

std::expected<std::vector<AudioDeviceInfo>, PlatformError> enumerate_audio_endpoints(DeviceKind kind);
std::expected<std::vector<std::pair<std::string, std::string>>, PlatformError> list_render_endpoints(IMMDeviceEnumerator* en);
std::optional<std::string> find_audio_endpoint(DeviceKind kind, std::string_view fragment);
// The cable's recording endpoint, also while hidden: (id, active).
std::optional<std::pair<std::string, bool>> find_cable_mic_endpoint();
struct CableMicDevice {
  std::vector<AudioDeviceInfo> all;
  AudioDeviceInfo cable;
};
std::expected<CableMicDevice, PlatformError> find_cable_mic_device();
std::string describe_endpoint_format(bool recording, std::string_view name);

std::expected<Com<IMMDevice>, PlatformError> open_endpoint(IMMDeviceEnumerator* en, DeviceKind kind,
                                                          const std::optional<std::string>& id, ERole role);
std::expected<void, PlatformError> set_default_endpoint(const std::string& id, EndpointRoles roles);
std::expected<void, PlatformError> set_endpoint_visibility(const std::string& id, bool visible);
std::expected<void, PlatformError> set_cable_mic_visible(bool visible);

}  // namespace cv::platform::win::audio
