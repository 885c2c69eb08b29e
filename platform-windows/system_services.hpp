#pragma once
// Network facts of a Windows machine: the category of the connected networks from the Network
// List Manager, and the route check from the IP helper's best interface and adapter list.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/system_services.hpp"

namespace cv::platform::win {

// One connected network. `category`: 0 public, 1 private, 2 domain, 3 unreadable.
struct NetworkRecord {
  std::string name;
  std::uint8_t category = 3;
};

std::expected<std::vector<NetworkRecord>, PlatformError> network_categories();
// Switches every connected network classified public to private, without the service (the
// process must be elevated); the names of the networks changed. The first failure stops it.
std::expected<std::vector<std::string>, PlatformError> set_network_private_local();
// Every adapter's IPv4 unicast addresses with their prefix lengths, named by the adapter's
// friendly name; `index` the interface index.
struct AdapterRecord {
  std::string name;
  std::vector<InterfaceAddress> addresses;
  std::uint32_t index = 0;
};
std::vector<AdapterRecord> adapter_addresses();

class WinSystemServices final : public SystemServices {
public:
  std::optional<std::vector<std::string>> public_networks() override;
  std::optional<std::string> route_interface(const asio::ip::address& addr) override;
  // %WINDIR%\explorer.exe by its full path, the folder as its one quoted argument; not waited for.
  std::expected<void, PlatformError> open_in_explorer(const std::string& path) override;
};

}  // namespace cv::platform::win
