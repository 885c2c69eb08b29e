#pragma once
// The sound output: a "cv-audio-render" thread per stream that keeps a WASAPI shared-mode buffer
// filled to its target from a pull source. Plain streams try the small engine periods of
// IAudioClient3 first; a stream with a depth control (the virtual microphone) takes the classic
// client with a 100 ms buffer so that its target can grow to 40 ms.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/audio.hpp"

namespace cv::platform::win::audio {

using DepthCell = std::shared_ptr<std::atomic<LatencyMode>>;

class RenderStream final : public AudioStreamHandle {
public:
  struct Parts;
  explicit RenderStream(std::unique_ptr<Parts> parts);
  ~RenderStream() override;
  bool is_running() const override;
  const PlaybackInfo& info() const;
  std::shared_ptr<std::atomic<std::uint32_t>> render_gaps() const;

private:
  std::unique_ptr<Parts> p_;
};

std::expected<std::unique_ptr<RenderStream>, PlatformError> start_render_stream(std::optional<std::string> device,
                                                                                std::shared_ptr<PullSource> source,
                                                                                DepthCell depth);

class WinAudioPlayback final : public AudioPlayback {
public:
  std::expected<StreamPtr, PlatformError> open(std::optional<std::string> device, std::shared_ptr<PullSource> source) override;
};

}  // namespace cv::platform::win::audio
