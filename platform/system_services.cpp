#include "platform/system_services.hpp"

namespace cv::platform {

// A machine without the service and without these powers.
bool SystemServices::service_available() { return false; }
std::expected<void, PlatformError> SystemServices::send_sas() {
  return std::unexpected(PlatformError::unsupported("Ctrl+Alt+Del"));
}
std::expected<void, PlatformError> SystemServices::make_network_private() {
  return std::unexpected(PlatformError::unsupported("changing the network category"));
}
std::expected<void, PlatformError> SystemServices::launch_installer(const std::string&) {
  return std::unexpected(PlatformError::unsupported("starting an installer"));
}

std::expected<void, PlatformError> SystemServices::open_in_explorer(const std::string&) {
  return std::unexpected(PlatformError::unsupported("showing a folder"));
}

namespace {
bool in_subnet(const asio::ip::address_v4& a, const InterfaceAddress& ia) {
  if (ia.prefix_len < 1 || ia.prefix_len > 31) return false;
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - ia.prefix_len);
  return (a.to_uint() & mask) == (ia.address.to_uint() & mask);
}
}  // namespace

std::optional<std::string> captured_route(const asio::ip::address_v4& target, const std::string& best,
                                          const std::vector<InterfaceAddress>& addresses) {
  for (const auto& ia : addresses) {
    if (ia.interface_name == best && in_subnet(target, ia)) return std::nullopt;
  }
  for (const auto& ia : addresses) {
    if (ia.interface_name != best && in_subnet(target, ia)) return best;
  }
  return std::nullopt;
}

}  // namespace cv::platform
