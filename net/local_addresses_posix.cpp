#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>

#include "net/local_addresses.hpp"

namespace cv::net {
namespace {
template <class F>
void for_each_ipv4(F&& f) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    asio::ip::address_v4 addr(ntohl(sin->sin_addr.s_addr));
    std::uint8_t prefix = mask ? static_cast<std::uint8_t>(std::popcount(mask->sin_addr.s_addr)) : 0;
    f(addr, prefix, i->ifa_flags);
  }
  ::freeifaddrs(list);
}
}  // namespace

std::vector<std::pair<asio::ip::address_v4, std::uint8_t>> local_ipv4_subnets() {
  std::vector<std::pair<asio::ip::address_v4, std::uint8_t>> out;
  for_each_ipv4([&](asio::ip::address_v4 a, std::uint8_t prefix, unsigned) {
    if (a.to_bytes()[0] == 127) return;
    out.emplace_back(a, prefix);
  });
  return out;
}

std::vector<asio::ip::address_v4> multicast_ipv4_interfaces() {
  std::vector<asio::ip::address_v4> out;
  for_each_ipv4([&](asio::ip::address_v4 a, std::uint8_t, unsigned flags) {
    if (!(flags & IFF_UP)) return;
    if (!(flags & IFF_MULTICAST) && !(flags & IFF_LOOPBACK)) return;
    for (const auto& seen : out)
      if (seen == a) return;
    out.push_back(a);
  });
  return out;
}

}  // namespace cv::net
