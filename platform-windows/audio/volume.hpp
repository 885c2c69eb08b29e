#pragma once
// Endpoint volume: the levels of the local speakers, silencing them and giving them back.
// Reading never changes anything, so a level read is never lost to a later failure: the engine
// records the levels first and silences afterwards.
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio.hpp"

namespace cv::platform::win::audio {

// The level of a playback endpoint (none: the console default), with the id it really has.
std::expected<EndpointLevel, PlatformError> endpoint_level(const std::optional<std::string>& id);
std::expected<void, PlatformError> set_endpoint_level(const std::string& id, float volume);
// Returns the id and the mute state before the change.
std::expected<std::pair<std::string, bool>, PlatformError> set_endpoint_mute(const std::string& id, bool mute);

class WinEndpointVolume final : public EndpointVolume {
public:
  std::expected<std::vector<EndpointLevel>, PlatformError> volumes() override;
  std::expected<void, PlatformError> silence(const std::vector<std::string>& ids) override;
  std::expected<void, PlatformError> set_volume(const EndpointLevel& level) override;
};

}  // namespace cv::platform::win::audio
