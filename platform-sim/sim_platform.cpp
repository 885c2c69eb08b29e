#include "platform-sim/sim_platform.hpp"

#include <cstdlib>
#include <string_view>

#include "base/clock.hpp"
#include "platform-sim/file_access_sim.hpp"
#include "platform-sim/secret_store_sim.hpp"
#include "platform-sim/sim_clipboard.hpp"
#include "platform-sim/sim_desktop.hpp"
#include "platform-sim/sim_audio.hpp"
#include "platform-sim/sim_display.hpp"
#include "platform-sim/sim_facilities.hpp"
#include "platform-sim/sim_virtual_camera.hpp"
#include "platform-sim/sim_webcam.hpp"
#include "platform-sim/system_services_sim.hpp"
#include "platform-sim/web_client_curl.hpp"

namespace cv::platform::sim {

Platform build_sim_platform(const std::filesystem::path& key_dir, bool local_machine,
                            const std::filesystem::path& data_dir) {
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
  // A sound system without files and without the virtual cable; the agent roots its own in the
  // data folder (install_sim_sound).
  SimSoundSystem::create(std::nullopt)->install(p);
  p.virtual_camera = std::make_shared<SimVirtualCamera>(false);
  auto services = std::make_shared<SimSystemServices>();
  services->sim_set_public_networks(public_networks_from_environment());
  p.system_services = services;
  p.system_info = std::make_shared<SimSystemInfo>(SystemClock::instance());
  p.video = std::make_shared<SimVideoBackend>(CodecReport{}, CodecReport{});
  p.display = std::make_shared<SimDisplayControl>(false);
#ifndef _WIN32
  p.files = make_host_file_access();
  p.web_client = make_curl_web_client(web_client_options_from_env());
#endif
  if (!data_dir.empty()) {
    auto system = std::make_shared<SimDisplaySystem>(data_dir);
    std::weak_ptr<SimDesktop> weak = desktop;
    system->on_screens([weak](std::vector<ScreenInfo> screens) {
      if (auto d = weak.lock()) d->set_screens(std::move(screens));
    });
    p.display = make_sim_display_facility(system);
    p.power = std::make_shared<SimPowerControl>(system, data_dir / "velmora" / "Corvane" / "lid-backup.json");
  }
  p.clipboard = std::make_shared<SimClipboardBackend>(std::make_shared<SimClipboard>());
  p.camera_capture = std::make_shared<SimCameraCapture>(SimCameraCapture::default_webcams());
  if (!data_dir.empty()) {
    // Registered once the simulated set-up wrote camera-registration.json; the section is the
    // machine's own unless the tests name one.
    p.virtual_camera = std::make_shared<SimFeedVirtualCamera>(true, data_dir / "camera-registration.json",
                                                              sim_camera_section_name(), sim_camera_app_name());
  }
  return p;
}

}  // namespace cv::platform::sim
