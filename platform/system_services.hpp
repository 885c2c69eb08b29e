#pragma once
// Network facts of this machine that the engine watches. Both queries may block for tens of
// milliseconds and are called from blocking jobs only; implementations are usable from any thread.
#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

namespace cv::platform {

class SystemServices {
public:
  virtual ~SystemServices() = default;
  // Names of the connected networks classified Public (possibly empty), or none when the
  // network list could not be read (the facility logs why).
  virtual std::optional<std::vector<std::string>> public_networks() = 0;
  // For an IPv4 address whose best route leaves through another interface than the one on
  // whose subnet the address lies: that best interface's name. None otherwise, and always
  // none for IPv6.
  virtual std::optional<std::string> route_interface(const asio::ip::address& addr) = 0;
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
