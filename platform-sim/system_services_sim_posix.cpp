#include "platform-sim/system_services_sim.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <thread>
#include <vector>

namespace cv::platform::sim {

std::vector<InterfaceAddress> host_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_netmask == nullptr) continue;
    sockaddr_in sin{};
    std::memcpy(&sin, it->ifa_addr, sizeof sin);
    sockaddr_in mask{};
    std::memcpy(&mask, it->ifa_netmask, sizeof mask);
    InterfaceAddress ia;
    ia.interface_name = it->ifa_name;
    ia.address = asio::ip::address_v4(ntohl(sin.sin_addr.s_addr));
    ia.prefix_len = static_cast<unsigned>(std::popcount(ntohl(mask.sin_addr.s_addr)));
    out.push_back(std::move(ia));
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> host_best_interface(const asio::ip::address_v4& target,
                                               const std::vector<InterfaceAddress>& addresses) {
  // Connecting a UDP socket sends nothing; it only makes the kernel pick the route and the
  // source address, which names the interface.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9);
  dst.sin_addr.s_addr = htonl(target.to_uint());
  std::optional<std::string> name;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      const asio::ip::address_v4 src(ntohl(local.sin_addr.s_addr));
      for (const auto& ia : addresses) {
        if (ia.address == src) {
          name = ia.interface_name;
          break;
        }
      }
    }
  }
  ::close(fd);
  return name;
}

}  // namespace cv::platform::sim

extern char** environ;

namespace cv::platform::sim {

std::expected<void, PlatformError> start_detached(const std::string& program, const std::string& arg) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(PlatformError::other("cannot start " + program + ": " + std::strerror(rc)));
  // Reaped when it ends, so that no zombie stays behind; nobody waits for the result.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace cv::platform::sim
