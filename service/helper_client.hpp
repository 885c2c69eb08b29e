#pragma once
// The agent's privileged operations through the service pipe: a client that keeps one
// connection and tries once more on a fresh one, the system services built on it, the switch of
// the virtual-cable microphone through the service, and the switch back to the real monitors
// through the secure-desktop helper. Every operation blocks the calling thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "platform/error.hpp"
#include "platform/system_services.hpp"
#include "service/client.hpp"

namespace cv::service {

inline constexpr std::string_view kServicePipe = "\\\\.\\pipe\\corvane-service";
inline constexpr std::string_view kHelperPipe = "\\\\.\\pipe\\corvane-helper";

// Connects to a pipe within a timeout; open_helper_pipe in the product, fakes in tests.
using PipeOpener = std::function<std::expected<PipeClient, IoError>(const std::string&, std::chrono::nanoseconds)>;
using CallResult = std::expected<ServiceResponse, IoError>;

// One pipe, one connection opened on first use and kept until a request fails. Concurrent
// callers are served one after the other.
class HelperClient {
public:
  explicit HelperClient(std::string pipe = std::string(kServicePipe), PipeOpener open = open_helper_pipe,
                        const cv::Clock& clock = SystemClock::instance());

  // Up to two attempts: a failed connect is returned at once, a timed-out request is not
  // repeated, any other failure is tried once more on a new connection.
  CallResult helper_call(const ServiceRequest& request);

  // Whether the service answers a Ping; an answer is reused while at most 2 whole seconds old.
  bool service_available();

  const std::string& pipe_name() const { return pipe_; }

private:
  std::string pipe_;
  PipeOpener open_;
  const cv::Clock& clock_;
  std::mutex conn_mu_;
  std::optional<PipeClient> conn_;
  std::mutex cache_mu_;
  std::optional<std::pair<cv::Clock::steady::time_point, bool>> cache_;
};

// What the callers receive for each answer. `send_sas_result` and `network_private_result` map
// the service's answer to SendSas and MakeNetworkPrivate; `service_failure_text` is the text of
// any answer but Ok (none for Ok), every transport error as "service pipe: ...".
std::expected<void, platform::PlatformError> send_sas_result(const CallResult& r);
std::expected<void, platform::PlatformError> network_private_result(const CallResult& r);
std::optional<std::string> service_failure_text(const CallResult& r);

// What only the machine itself can do: the elevation test and the category change of the
// connected networks without the service.
struct LocalSystem {
  std::function<bool()> is_elevated;
  // The names of the networks that were switched from public to private.
  std::function<std::expected<std::vector<std::string>, platform::PlatformError>()> set_network_private_local;
};

// The system services of the agent: the network facts from `network`, everything privileged
// through one HelperClient of the service pipe (or locally where the agent may do it itself).
class HelperSystemServices final : public platform::SystemServices {
public:
  HelperSystemServices(std::shared_ptr<platform::SystemServices> network, LocalSystem local,
                       std::unique_ptr<HelperClient> client = std::make_unique<HelperClient>());

  bool service_available() override;
  std::expected<void, platform::PlatformError> send_sas() override;
  std::optional<std::vector<std::string>> public_networks() override;
  std::optional<std::string> route_interface(const asio::ip::address& addr) override;
  std::expected<void, platform::PlatformError> make_network_private() override;
  std::expected<void, platform::PlatformError> launch_installer(const std::string& path) override;

private:
  std::shared_ptr<platform::SystemServices> network_;
  LocalSystem local_;
  std::unique_ptr<HelperClient> client_;
};

// Shows or hides the virtual-cable microphone directly, without the service (the audio side).
using CableMicSwitch = std::function<std::expected<void, platform::PlatformError>(bool visible)>;
// The microphone callback: `visible` and `managed` in.
using CableMicCallback = std::function<std::expected<void, platform::PlatformError>(bool visible, bool managed)>;

// SetCableMic through the service; when that fails for any reason, `set_cable_mic_visible`
// switches the microphone directly (shown when `visible` is set or `managed` is clear).
std::expected<void, platform::PlatformError> set_cable_mic_via_service(HelperClient& client, bool visible, bool managed,
                                                                       const CableMicSwitch& set_cable_mic_visible);
// The callback with its own HelperClient of the service pipe.
CableMicCallback make_cable_mic_callback(CableMicSwitch set_cable_mic_visible,
                                         std::unique_ptr<HelperClient> client = std::make_unique<HelperClient>());

// Asks the secure-desktop helper to make the real monitors active again, over a connection of
// its own that is closed at the end.
std::expected<void, platform::PlatformError> activate_real_displays(const PipeOpener& open = open_helper_pipe,
                                                                    const std::string& pipe = std::string(kHelperPipe));

}  // namespace cv::service
