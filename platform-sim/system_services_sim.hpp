#pragma once
// Network facts of the Linux host in place of Windows' network list and routing table. Linux
// has no network category, so the Public list is what the scripted desktop says (empty unless
// a test or demo sets one), and making the networks private empties that list; the route check
// asks the host's own routing through a connected UDP socket and its interface list, with the
// same rule as the Windows facility. There is no Corvane service on this host: it is never
// available, and Ctrl+Alt+Del is not supported.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_services.hpp"

namespace cv::platform::sim {

// The environment variable of the simulated platform that names the networks classified
// Public, separated by commas.
inline constexpr const char* kSimPublicNetworksVariable = "CORVANE_SIM_PUBLIC_NETWORKS";

class SimSystemServices final : public SystemServices {
public:
  bool service_available() override { return false; }
  std::expected<void, PlatformError> send_sas() override;
  std::optional<std::vector<std::string>> public_networks() override;
  std::optional<std::string> route_interface(const asio::ip::address& addr) override;
  std::expected<void, PlatformError> make_network_private() override;
  std::expected<void, PlatformError> launch_installer(const std::string& path) override;
  // No file manager here: the folder is logged ("open_in_explorer path=...").
  std::expected<void, PlatformError> open_in_explorer(const std::string& path) override;

  // Installers count as signed by this program's publisher only when a test declares them so;
  // a trusted one is started detached with "/P".
  void sim_trust_installer(const std::string& path);

  // The scripted network list: names classified Public, or none for a failing query.
  void sim_set_public_networks(std::optional<std::vector<std::string>> names);

private:
  std::mutex mu_;
  std::optional<std::vector<std::string>> public_ = std::vector<std::string>{};
  std::vector<std::string> trusted_;
};

// Starts `program` with one argument, detached from this process; does not wait for it.
std::expected<void, PlatformError> start_detached(const std::string& program, const std::string& arg);

// The host's IPv4 interface addresses with their prefix lengths.
std::vector<InterfaceAddress> host_interface_addresses();
// The name of the interface the host would send to `target` from; none when there is no route.
std::optional<std::string> host_best_interface(const asio::ip::address_v4& target,
                                               const std::vector<InterfaceAddress>& addresses);

}  // namespace cv::platform::sim
