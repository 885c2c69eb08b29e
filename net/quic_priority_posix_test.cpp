// Stream priorities over a link slower than the sender: of the streams waiting to be sent, the
// one with the higher priority goes first; equal priorities share the link. Focus mode gives an
// older picture the higher priority, so a large keyframe is not overtaken by the pictures after it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "net/quic_endpoint.hpp"
#include "net/testing/transport_test_util.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using testing::identity_a;
using testing::identity_b;
using testing::loopback;
using testing::run_async;

// A UDP relay between a client and a server on loopback that lets the client's packets through
// at a fixed byte rate (queued, never dropped) and the server's at once: the bottleneck of a slow
// uplink, where the sender's congestion control keeps data waiting in its own streams.
class ThrottledRelay {
public:
  ThrottledRelay(asio::ip::udp::endpoint server, double bytes_per_second) : rate_(bytes_per_second) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(server.port());
    thread_ = std::thread([this] { run(); });
  }
  ~ThrottledRelay() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  asio::ip::udp::endpoint address() const { return loopback(port_); }

private:
  using clock = std::chrono::steady_clock;
  void run() {
    std::deque<std::pair<clock::time_point, std::vector<std::uint8_t>>> uplink;
    clock::time_point free_at = clock::now();
    sockaddr_in client{};
    bool have_client = false;
    std::vector<std::uint8_t> buf(65536);
    while (!stop_.load()) {
      int wait_ms = 5;
      if (!uplink.empty()) {
        const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(uplink.front().first - clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<long long>(d, 0, 5));
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) > 0) {
        for (;;) {
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          const auto n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
          if (n <= 0) break;
          if (from.sin_port == server_.sin_port) {
            if (have_client) ::sendto(fd_, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
            continue;
          }
          client = from;
          have_client = true;
          const auto now = clock::now();
          free_at = std::max(free_at, now) +
                    std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(n / rate_));
          uplink.emplace_back(free_at, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
        }
      }
      const auto now = clock::now();
      while (!uplink.empty() && uplink.front().first <= now) {
        auto& d = uplink.front().second;
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&server_), sizeof server_);
        uplink.pop_front();
      }
    }
  }

  double rate_;
  int fd_ = -1;
  unsigned short port_ = 0;
  sockaddr_in server_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Sent {
  std::uint8_t tag;
  std::size_t bytes;
  std::optional<std::int32_t> priority;
};

// Opens one stream per entry, in order and without waiting between them, each starting with its
// tag; returns the tags in the order the server had each stream complete.
std::vector<int> completion_order(const std::vector<Sent>& streams) {
  std::vector<int> order;
  run_async([&]() -> asio::awaitable<void> {
    auto server_cfg = *server_crypto_config(identity_b());
    auto server = *Endpoint::bind(loopback(), server_cfg);
    ThrottledRelay relay(*server.local_address(), 4e6);  // 4 MB/s: 32 Mbit/s
    auto client = *Endpoint::bind(loopback(), std::nullopt);
    auto client_cfg = *client_crypto_config(identity_a(), kAlpnSession);
    using namespace asio::experimental::awaitable_operators;
    auto [in, out] = co_await (server.accept() && client.connect(relay.address(), client_cfg));
    EXPECT_TRUE(in && out);
    if (!in || !out) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::vector<int>>();
    auto receive = [](Connection c, std::size_t n, std::shared_ptr<std::vector<int>> done) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (std::size_t i = 0; i < n; ++i) {
        auto r = co_await c.accept_uni();
        EXPECT_TRUE(r);
        if (!r) co_return;
        asio::co_spawn(ex, [](RecvStream s, std::shared_ptr<std::vector<int>> done) -> asio::awaitable<void> {
          auto all = co_await s.read_to_end(8u << 20);
          EXPECT_TRUE(all && !all->empty());
          if (all && !all->empty()) done->push_back((*all)[0]);
        }(std::move(*r), done), asio::detached);
      }
    };
    asio::co_spawn(ex, receive(*in, streams.size(), done), asio::detached);
    // Every stream is opened and given its data before any is finished, as focus mode's sender
    // tasks run side by side.
    std::vector<SendStream> open;
    for (const auto& s : streams) {
      auto st = co_await out->open_uni();
      EXPECT_TRUE(st);
      if (!st) co_return;
      if (s.priority) st->set_priority(*s.priority);
      std::vector<std::uint8_t> data(s.bytes, s.tag);
      asio::co_spawn(ex, [](SendStream st, std::vector<std::uint8_t> d) -> asio::awaitable<void> {
        auto w = co_await st.write_all(std::span<const std::uint8_t>(d));
        EXPECT_TRUE(w);
        (void)st.finish();
      }(std::move(*st), std::move(data)), asio::detached);
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (done->size() < streams.size() && std::chrono::steady_clock::now() < until) co_await testing::sleep_for(5ms);
    order = *done;
  });
  return order;
}

TEST(QuicPriority, OlderPicturesGoFirstOverASlowLink) {
  // A keyframe of 600 KB and two smaller pictures after it, with focus mode's priorities: the
  // keyframe is complete before the pictures that depend on it, and those arrive in order.
  EXPECT_EQ(completion_order({{1, 600'000, -1}, {2, 40'000, -2}, {3, 40'000, -3}}), (std::vector<int>{1, 2, 3}));
  // The link is the bottleneck: without priorities the streams share it, and the small ones,
  // though sent later, are complete long before the keyframe.
  const auto shared = completion_order({{1, 600'000, {}}, {2, 40'000, {}}, {3, 40'000, {}}});
  ASSERT_EQ(shared.size(), 3u);
  EXPECT_EQ(shared.back(), 1);
}

TEST(QuicPriority, AHigherPriorityOvertakesWhatWaitsAndEqualOnesShare) {
  // A stream with a higher priority, opened last, still comes first; the default priority 0 of
  // an idle picture is above every picture's.
  EXPECT_EQ(completion_order({{1, 300'000, -5}, {2, 300'000, -6}, {3, 20'000, 0}}), (std::vector<int>{3, 1, 2}));
  // Two of equal priority share the link: the smaller, opened second, ends first; the lower
  // priority one waits for both.
  EXPECT_EQ(completion_order({{1, 400'000, -1}, {2, 40'000, -1}, {3, 40'000, -9}}), (std::vector<int>{2, 1, 3}));
}

}  // namespace
}  // namespace cv::net
