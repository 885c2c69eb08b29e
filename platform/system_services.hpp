#pragma once
// The machine's privileged operations and the network facts that the engine watches. Every
// operation may block (a pipe round trip, tens of milliseconds for the network queries) and is
// called from blocking jobs only; implementations are usable from any thread.
#include <asio/ip/address.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace cv::platform {

class SystemServices {
public:
  virtual ~SystemServices() = default;
  // Whether the service that performs the privileged operations answers.
  virtual bool service_available();
  // Ctrl+Alt+Del (the secure attention sequence), which only the service may send.
  virtual std::expected<void, PlatformError> send_sas();
  // Names of the connected networks classified Public (possibly empty), or none when the
  // network list could not be read (the facility logs why).
  virtual std::optional<std::vector<std::string>> public_networks() = 0;
  // For an IPv4 address whose best route leaves through another interface than the one on
  // whose subnet the address lies: that best interface's name. None otherwise, and always
  // none for IPv6.
  virtual std::optional<std::string> route_interface(const asio::ip::address& addr) = 0;
  // Switches the connected networks classified Public to Private.
  virtual std::expected<void, PlatformError> make_network_private();
  // Starts the installer at `path` (elevated, after the system's confirmation); does not wait
  // for it to finish. Only an installer signed by the publisher of this program itself starts;
  // any other fails with a text that begins with kUntrustedInstaller.
  virtual std::expected<void, PlatformError> launch_installer(const std::string& path);
  static constexpr std::string_view kUntrustedInstaller = "the installer is not signed by this program's publisher";
  // Shows a folder (or the folder of a file) in the file manager; does not wait for it. A failure
  // is the caller's to ignore.
  virtual std::expected<void, PlatformError> open_in_explorer(const std::string& path);
};

// An IPv4 interface address with its on-link prefix length, as the route rule sees it.
struct InterfaceAddress {
  std::string interface_name;
  asio::ip::address_v4 address;
  unsigned prefix_len = 0;
};

// The route rule shared by every implementation: `best` is the interface the system would use
// for `target`. None when `target` lies in the on-link subnet of an address of `best` itself;
// `best` when it lies in the subnet of another interface's address; none otherwise. Only prefix
// lengths 1 to 31 count.
std::optional<std::string> captured_route(const asio::ip::address_v4& target, const std::string& best,
                                          const std::vector<InterfaceAddress>& addresses);

}  // namespace cv::platform
