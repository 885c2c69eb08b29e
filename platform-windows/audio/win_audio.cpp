#include "platform-windows/audio/win_audio.hpp"

#include "platform-windows/audio/capture.hpp"
#include "platform-windows/audio/render.hpp"
#include "platform-windows/audio/volume.hpp"
#include "platform-windows/audio/watcher.hpp"

namespace cv::platform::win::audio {

void add_win_audio(Platform& p, MicSwitchHook hook) {
  p.audio_devices = std::make_shared<WinAudioDevices>();
  p.audio_capture = std::make_shared<WinAudioCapture>();
  p.audio_playback = std::make_shared<WinAudioPlayback>();
  p.endpoint_volume = std::make_shared<WinEndpointVolume>();
  p.virtual_audio = std::make_shared<CableAudio>(std::move(hook));
}

}  // namespace cv::platform::win::audio
