#include "platform-sim/sim_platform.hpp"

#include "base/clock.hpp"
#include "platform-sim/secret_store_sim.hpp"
#include "platform-sim/sim_clipboard.hpp"
#include "platform-sim/sim_desktop.hpp"
#include "platform-sim/sim_facilities.hpp"
#include "platform-sim/system_services_sim.hpp"

namespace cv::platform::sim {

Platform build_sim_platform(const std::filesystem::path& key_dir, bool local_machine) {
  Platform p;
  p.os_name = "Linux";
  ScreenInfo primary;
  primary.id = 1;
  primary.width = 1920;
  primary.height = 1080;
  primary.name = "Simulated Display";
  primary.primary = true;
  // One desktop per agent: its screens, cursor, capture and injector work on the same state.
  auto desktop = std::make_shared<SimDesktop>(std::vector<ScreenInfo>{primary});
  p.screens = std::make_shared<SimDesktopScreens>(desktop);
  p.input_capture = std::make_shared<SimCapture>(desktop);
  p.input_injector = std::make_shared<SimInjector>(desktop);
  p.power = std::make_shared<SimPowerControl>();
  p.secrets = std::make_shared<SealedSecretStore>(key_dir, local_machine);
  p.audio_devices = std::make_shared<SimAudioDevices>();
  p.virtual_audio = std::make_shared<SimVirtualAudio>(false);
  p.endpoint_volume = std::make_shared<SimEndpointVolume>();
  p.virtual_camera = std::make_shared<SimVirtualCamera>(false);
  p.system_services = std::make_shared<SimSystemServices>();
  p.system_info = std::make_shared<SimSystemInfo>(SystemClock::instance());
  p.video = std::make_shared<SimVideoBackend>(CodecReport{}, CodecReport{});
  p.display = std::make_shared<SimDisplayControl>(false);
  p.clipboard = std::make_shared<SimClipboardBackend>(std::make_shared<SimClipboard>());
  return p;
}

}  // namespace cv::platform::sim
