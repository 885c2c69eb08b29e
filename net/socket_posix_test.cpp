// The endpoint's UDP socket on real loopback sockets, without the kernel's send segmentation:
// a batch of packets still leaves in one call and arrives as the datagrams it holds.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "net/socket.hpp"

namespace cv::net {
namespace {

struct Batch {
  std::size_t bytes;
  std::optional<std::size_t> segment;
  std::vector<std::size_t> datagrams;
};

class WithoutSegmentation : public ::testing::TestWithParam<Batch> {};

TEST_P(WithoutSegmentation, ABatchArrivesAsItsDatagrams) {
  const Batch& b = GetParam();
  asio::io_context ctx;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  asio::ip::udp::socket rx(ctx, asio::ip::udp::endpoint(loopback, 0));
  rx.set_option(asio::socket_base::receive_buffer_size(4 << 20));  // the largest batch waits whole
  ManualClock clock;
  auto tx = FallbackSocket::create(asio::ip::udp::socket(ctx, asio::ip::udp::endpoint(loopback, 0)), clock,
                                   system_udp_without_segmentation());
  ASSERT_TRUE(tx);

  std::vector<std::uint8_t> data(b.bytes);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Transmit t;
  t.destination = rx.local_endpoint();
  t.contents = data;
  t.segment_size = b.segment;
  t.src_ip = loopback;
  t.ecn = 2;
  EXPECT_EQ((*tx)->try_send(t), SendOutcome::Sent);
  EXPECT_FALSE((*tx)->state().degraded) << "the batch went out in its full form, not as plain datagrams";

  std::vector<std::uint8_t> got;
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> buf(65536);
  for (std::size_t i = 0; i < b.datagrams.size(); ++i) {
    const std::size_t n = rx.receive(asio::buffer(buf));  // blocking: each was sent before
    sizes.push_back(n);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(sizes, b.datagrams);
  EXPECT_EQ(got, data);
  rx.non_blocking(true);
  asio::error_code ec;
  rx.receive(asio::buffer(buf), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "nothing beyond the batch's datagrams";
}

INSTANTIATE_TEST_SUITE_P(
    Batches, WithoutSegmentation,
    ::testing::Values(Batch{1200, std::nullopt, {1200}}, Batch{2500, 1200, {1200, 1200, 100}},
                      Batch{3600, 1200, {1200, 1200, 1200}},
                      // More packets than one sendmmsg takes: the rest follows in a second call.
                      Batch{65 * 1000 + 1, 1000, [] {
                              std::vector<std::size_t> v(65, 1000);
                              v.push_back(1);
                              return v;
                            }()}));

}  // namespace
}  // namespace cv::net
