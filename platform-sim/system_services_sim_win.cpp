// The stand-in network facts when the tests of the portable code run in the Windows build: the
// adapter list from the IP helper, the route from a connected UDP socket.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <vector>

#include "platform-sim/system_services_sim.hpp"

namespace cv::platform::sim {

std::vector<InterfaceAddress> host_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buf;
  for (int attempt = 0; attempt < 3; ++attempt) {
    buf.assign(size, 0);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    const ULONG rc = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                            nullptr, list, &size);
    if (rc == ERROR_BUFFER_OVERFLOW) continue;
    if (rc != NO_ERROR) return out;
    for (auto* a = list; a; a = a->Next) {
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
        InterfaceAddress ia;
        ia.interface_name = a->AdapterName ? a->AdapterName : "";
        ia.address = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        ia.prefix_len = u->OnLinkPrefixLength;
        out.push_back(std::move(ia));
      }
    }
    return out;
  }
  return out;
}

std::optional<std::string> host_best_interface(const asio::ip::address_v4& target,
                                               const std::vector<InterfaceAddress>& addresses) {
  // Connecting a UDP socket sends nothing; it only makes the system pick the route and the
  // source address, which names the interface.
  asio::io_context io;
  asio::ip::udp::socket s(io);
  std::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  s.connect(asio::ip::udp::endpoint(target, 9), ec);
  if (ec) return std::nullopt;
  const auto local = s.local_endpoint(ec);
  if (ec) return std::nullopt;
  for (const auto& ia : addresses)
    if (ia.address == local.address().to_v4()) return ia.interface_name;
  return std::nullopt;
}

}  // namespace cv::platform::sim

namespace cv::platform::sim {

std::expected<void, PlatformError> start_detached(const std::string&, const std::string&) {
  return std::unexpected(PlatformError::unsupported("starting an installer"));
}

}  // namespace cv::platform::sim
