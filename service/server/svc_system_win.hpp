#pragma once
// Windows calls behind the service's requests: Ctrl+Alt+Del through sas.dll, the input
// desktop's name, the Private category of the connected networks, the cable microphone's
// endpoint visibility, and the extend topology of the real displays.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "service/server/helper_capture.hpp"
#include "service/server/helper_inject.hpp"
#include "service/server/svc_control.hpp"

namespace cv::service::win {

struct SasPolicy {
  bool found = false;
  std::uint32_t value = 0;
};
SasPolicy read_sas_policy();
// Logs the warning when the policy does not let services send the sequence.
void check_sas_policy();

// Reads the policy on every request and loads sas.dll from System32 each time.
class SystemSasSender final : public SasSender {
public:
  std::optional<SasState> send_sas() override;
};

InputDesktopInfo query_input_desktop_name();

std::expected<std::vector<std::string>, NetworkError> make_networks_private();

// The first capture endpoint named "CABLE Output" shown or hidden; blocks up to about 2 s.
std::expected<void, platform::PlatformError> set_cable_mic_visible(bool visible);

// This thread attached to the input desktop (a state per thread).
class ThreadDesktop final : public InputDesktopAttach {
public:
  ~ThreadDesktop() override;
  AttachResult attach() override;
  const std::string& name() const { return name_; }

private:
  void* desktop_ = nullptr;
  std::string name_;
};

std::expected<void, std::string> extend_real_displays();

}  // namespace cv::service::win
