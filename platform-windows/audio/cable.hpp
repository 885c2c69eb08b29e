#pragma once
// The laptop's virtual microphone on the outside audio cable: sound written into its playback
// endpoint "CABLE Input" comes out of its recording endpoint "CABLE Output", which call programs
// open as a microphone. Fed either by a render stream pulling the caller's source
// (device-clocked) or by the writer's samples queued for a stream opened on demand
// (timer-clocked); besides, who uses it, its visibility and the default recording device.
#include <functional>
#include <memory>

#include "platform/audio.hpp"

namespace cv::platform::win::audio {

// Asks the Windows service to show or hide the cable microphone (enabled, managed).
using MicSwitchHook = std::function<std::expected<void, PlatformError>(bool, bool)>;

class CableAudio final : public VirtualAudio {
public:
  explicit CableAudio(MicSwitchHook hook = nullptr);
  ~CableAudio() override;
  bool is_available() const override;
  void write_mic(std::span<const float> mono) override;
  std::expected<StreamPtr, PlatformError> open_mic_stream(std::shared_ptr<PullSource> source) override;
  bool mic_in_use() const override;
  std::optional<std::string> stream_info() const override;
  void set_low_latency(LatencyMode mode) override;
  std::expected<void, PlatformError> set_mic_enabled(bool enabled, bool managed) override;
  std::expected<void, PlatformError> watch_mic_users(Sink<MicUsers> sink) override;
  std::expected<MicDefaults, PlatformError> current_mic_defaults() const override;
  std::expected<MicDefaults, PlatformError> make_mic_default() override;
  std::expected<void, PlatformError> restore_default_mics(const MicDefaults& saved) override;

  struct State;

private:
  std::shared_ptr<State> s_;
  MicSwitchHook hook_;
};

std::string debug_string(const MicDefaults& d);

}  // namespace cv::platform::win::audio
