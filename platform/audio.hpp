#pragma once
// The audio facilities as far as the engine core reaches them: the endpoint watch, endpoint
// volume (to give back speakers a crashed run left silenced) and the virtual audio cable.
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "platform/error.hpp"
#include "platform/sink.hpp"

namespace cv::platform {

enum class AudioDeviceKind { Render, Capture };

struct AudioDeviceAdded {
  std::string id;
  std::string name;
  AudioDeviceKind kind = AudioDeviceKind::Render;
};
struct AudioDeviceRemoved {
  std::string id;
};
struct AudioDefaultChanged {
  std::string id;
  AudioDeviceKind kind = AudioDeviceKind::Render;
};
using AudioDeviceEvent = std::variant<AudioDeviceAdded, AudioDeviceRemoved, AudioDefaultChanged>;

class AudioDevices {
public:
  virtual ~AudioDevices() = default;
  // Starts the endpoint notification watch: one event per change until the sink refuses.
  virtual std::expected<void, PlatformError> watch(Sink<AudioDeviceEvent> sink) = 0;
};

class EndpointVolume {
public:
  virtual ~EndpointVolume() = default;
  // Sets the endpoint's volume (when given, 0.0 to 1.0) and its mute state.
  virtual std::expected<void, PlatformError> set_volume(const std::string& device_id, std::optional<float> volume,
                                                        bool mute) = 0;
};

class VirtualAudio {
public:
  virtual ~VirtualAudio() = default;
  // True when both endpoints of the virtual audio cable exist.
  virtual bool is_available() const = 0;
  // Makes the given devices the default capture devices for the console and communications roles.
  virtual std::expected<void, PlatformError> restore_default_mics(std::optional<std::string> console,
                                                                  std::optional<std::string> communications) = 0;
};

}  // namespace cv::platform
