#pragma once
// WASAPI capture: a "cv-audio-capture" thread per stream that records a microphone or an
// output's loopback (without an output named, the mix of all outputs) and hands it on in
// chunks of at most 10 ms stamped on the performance-counter clock.
#include "platform/audio.hpp"

namespace cv::platform::win::audio {

class WinAudioCapture final : public AudioCapture {
public:
  std::expected<StreamPtr, PlatformError> start(CaptureSource source, Sink<CapturedChunk> chunks) override;
};

}  // namespace cv::platform::win::audio
