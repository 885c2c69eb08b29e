#pragma once
// The service core: the runtime with the service pipe server and the supervisor thread, started
// and stopped together (the supervisor first, then the pipe server, then the runtime).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "service/server/svc_control.hpp"
#include "service/server/svc_supervisor.hpp"

namespace cv::service {

inline constexpr std::string_view kServicePipeName = "\\\\.\\pipe\\corvane-service";

struct ServiceCoreConfig {
  std::filesystem::path program_dir;
  std::string pipe_name = std::string(kServicePipeName);
  std::shared_ptr<SasSender> sas;
  bool start_agents = true;
  bool start_helper = true;
};

// What the core takes from the machine.
struct ServiceCoreDeps {
  SupervisorOs* os = nullptr;
  NetworksPrivate networks;
  CableMicVisibility cable_mic;
  StateFileWriter write_state;
  std::filesystem::path data_dir;
  std::filesystem::path logon_identity;
  std::uint32_t pid = 0;
  const cv::Clock* clock = nullptr;  // the system clock when null
  // Called on the supervisor thread when it ends by a failure (the service must not stay
  // "running" without supervision).
  std::function<void()> on_supervisor_died;
};

class ServiceCore {
public:
  virtual ~ServiceCore() = default;
  virtual void forward(ServiceEvent e) = 0;
  virtual void stop() = 0;  // idempotent
  virtual std::shared_ptr<ServiceState> state() const = 0;
};

std::expected<std::unique_ptr<ServiceCore>, std::string> start_service_core(ServiceCoreConfig config,
                                                                          ServiceCoreDeps deps);

}  // namespace cv::service
