#pragma once
// The endpoint lists and the device watcher: one "cv-audio-watch" thread per watch, turning
// Core Audio's notifications into added, removed and default-changed events against its own
// view of the active endpoints. Dropping the object stops and joins its watchers.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio.hpp"

namespace cv::platform::win::audio {

class WinAudioDevices final : public AudioDevices {
public:
  WinAudioDevices() = default;
  ~WinAudioDevices() override;
  std::expected<std::vector<AudioDeviceInfo>, PlatformError> list(DeviceKind kind) const override;
  std::expected<void, PlatformError> watch(Sink<AudioDeviceEvent> sink) override;

private:
  struct Watcher {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
  };
  std::mutex mu_;
  std::vector<Watcher> watchers_;
};

}  // namespace cv::platform::win::audio
