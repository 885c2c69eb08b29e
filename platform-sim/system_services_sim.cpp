#include "platform-sim/system_services_sim.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "base/log.hpp"

namespace cv::platform::sim {

std::optional<std::vector<std::string>> SimSystemServices::public_networks() {
  std::lock_guard lk(mu_);
  return public_;
}

void SimSystemServices::sim_set_public_networks(std::optional<std::vector<std::string>> names) {
  std::lock_guard lk(mu_);
  public_ = std::move(names);
}

std::optional<std::string> SimSystemServices::route_interface(const asio::ip::address& addr) {
  if (!addr.is_v4()) return std::nullopt;
  const auto addresses = host_interface_addresses();
  const auto best = host_best_interface(addr.to_v4(), addresses);
  if (!best) return std::nullopt;
  return captured_route(addr.to_v4(), *best, addresses);
}

std::expected<void, PlatformError> SimSystemServices::send_sas() {
  return std::unexpected(PlatformError::unsupported("the Corvane service is not running"));
}

std::expected<void, PlatformError> SimSystemServices::make_network_private() {
  std::lock_guard lk(mu_);
  if (!public_) return std::unexpected(PlatformError::other("the network list cannot be read"));
  public_->clear();
  return {};
}

std::optional<std::vector<std::string>> public_networks_from_environment() {
  const char* v = std::getenv(kSimPublicNetworksVariable);
  if (!v) return std::vector<std::string>{};
  if (std::string_view(v) == "-") return std::nullopt;
  std::vector<std::string> names;
  std::istringstream in(v);
  for (std::string name; std::getline(in, name, ';');) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

void SimSystemServices::sim_trust_installer(const std::string& path) {
  std::lock_guard lk(mu_);
  trusted_.push_back(path);
}

std::expected<void, PlatformError> SimSystemServices::launch_installer(const std::string& path) {
  {
    std::lock_guard lk(mu_);
    if (std::find(trusted_.begin(), trusted_.end(), path) == trusted_.end())
      return std::unexpected(PlatformError::other(std::string(kUntrustedInstaller)));
  }
  return start_detached(path, "/P");
}

std::expected<void, PlatformError> SimSystemServices::open_in_explorer(const std::string& path) {
  CV_LOG_INFO("corvane_platform::sim", "open_in_explorer", "path", path);
  return {};
}

}  // namespace cv::platform::sim
