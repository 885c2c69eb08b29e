#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "net/local_addresses.hpp"

namespace cv::net {
namespace {
template <class F>
void for_each_ipv4(F&& f) {
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buf;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  for (int attempt = 0; attempt < 3; ++attempt) {
    buf.assign(size, 0);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    const ULONG rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size);
    if (rc == ERROR_BUFFER_OVERFLOW) continue;
    if (rc != NO_ERROR) return;
    for (auto* a = list; a; a = a->Next) {
      const bool up = a->OperStatus == IfOperStatusUp;
      const bool multicast = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
      const bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
        f(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), static_cast<std::uint8_t>(u->OnLinkPrefixLength), up,
          multicast, loopback);
      }
    }
    return;
  }
}
}  // namespace

std::vector<std::pair<asio::ip::address_v4, std::uint8_t>> local_ipv4_subnets() {
  std::vector<std::pair<asio::ip::address_v4, std::uint8_t>> out;
  for_each_ipv4([&](asio::ip::address_v4 a, std::uint8_t prefix, bool, bool, bool) {
    if (a.to_bytes()[0] == 127) return;
    out.emplace_back(a, prefix);
  });
  return out;
}

std::vector<asio::ip::address_v4> multicast_ipv4_interfaces() {
  std::vector<asio::ip::address_v4> out;
  for_each_ipv4([&](asio::ip::address_v4 a, std::uint8_t, bool up, bool multicast, bool loopback) {
    if (!up) return;
    if (!multicast && !loopback) return;
    for (const auto& seen : out)
      if (seen == a) return;
    out.push_back(a);
  });
  return out;
}

}  // namespace cv::net
