#pragma once
// The bundle of facilities the agent body assembles and hands to the engine. Each handle is
// shared; the engine keeps its copy for its whole life. A feature adds the facility it needs
// when it is built.
#include <memory>
#include <string>

namespace cv::platform {

class InputCapture;
class InputInjector;
class ScreenSource;
class PowerControl;
class SecretStore;
class AudioDevices;
class AudioCapture;
class AudioPlayback;
class VirtualAudio;
class EndpointVolume;
class VirtualCamera;
class CameraCapture;
class SystemServices;
class SystemInfo;
class VideoBackend;
class DisplayControl;
class FileAccess;
class ClipboardBackend;
class WebClient;

struct Platform {
  std::string os_name = "Windows";  // sent as `os` in the local Hello
  std::shared_ptr<InputCapture> input_capture;
  std::shared_ptr<InputInjector> input_injector;
  std::shared_ptr<ScreenSource> screens;
  std::shared_ptr<PowerControl> power;
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<AudioDevices> audio_devices;
  std::shared_ptr<AudioCapture> audio_capture;
  std::shared_ptr<AudioPlayback> audio_playback;
  std::shared_ptr<VirtualAudio> virtual_audio;
  std::shared_ptr<EndpointVolume> endpoint_volume;
  std::shared_ptr<VirtualCamera> virtual_camera;
  std::shared_ptr<WebClient> web_client;  // HTTPS GET for the release check
  std::shared_ptr<CameraCapture> camera_capture;
  std::shared_ptr<SystemServices> system_services;
  std::shared_ptr<SystemInfo> system_info;
  std::shared_ptr<VideoBackend> video;
  std::shared_ptr<DisplayControl> display;
  std::shared_ptr<FileAccess> files;
  std::shared_ptr<ClipboardBackend> clipboard;
};

}  // namespace cv::platform
