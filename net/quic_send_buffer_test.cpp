// The send buffer of a stream: what ngtcp2 is offered, what stays for retransmission, and the
// FIN, checked against a plain copy of everything written.
#include "net/quic_send_buffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace cv::net::detail {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::size_t start = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((start + i) * 131 + 7);
  return v;
}

// The bytes the gathered vectors cover, in order.
std::vector<std::uint8_t> flatten(std::span<const ngtcp2_vec> v) {
  std::vector<std::uint8_t> out;
  for (auto& x : v) out.insert(out.end(), x.base, x.base + x.len);
  return out;
}

TEST(SendBuffer, OffersTheUnsentBytesAcrossChunksAndResumesWhereNgtcp2Stopped) {
  SendBuffer b;
  const auto data = pattern(150'000);
  b.append(data);
  EXPECT_EQ(b.end(), data.size());
  EXPECT_EQ(b.chunk_count(), 3u);  // 64 KiB chunks
  std::array<ngtcp2_vec, 16> vecs;
  auto g = b.gather(vecs);
  EXPECT_EQ(g.count, 3u);
  EXPECT_EQ(g.bytes, data.size());
  EXPECT_EQ(flatten(std::span(vecs.data(), g.count)), data);
  // ngtcp2 takes a packet's worth, then more ending inside the second chunk.
  for (std::uint64_t take : {1200u, 70'000u}) {
    b.mark_sent(take, g);
    g = b.gather(vecs);
    EXPECT_EQ(g.bytes, b.end() - b.sent());
    EXPECT_EQ(flatten(std::span(vecs.data(), g.count)), std::vector<std::uint8_t>(data.begin() + b.sent(), data.end()));
  }
  EXPECT_EQ(b.sent(), 71'200u);
}

TEST(SendBuffer, KeepsWhatIsInFlightUntilAcknowledgedAndSentAndReusesEmptiedChunks) {
  SendBuffer b;
  b.append(pattern(3 * SendBuffer::kChunkCapacity));
  std::array<ngtcp2_vec, 16> vecs;
  auto g = b.gather(vecs);
  b.mark_sent(SendBuffer::kChunkCapacity + 10, g);
  // Acknowledged beyond what was sent (cannot happen with ngtcp2, but the data must stay).
  EXPECT_EQ(b.ack(0, 2 * SendBuffer::kChunkCapacity), 2 * SendBuffer::kChunkCapacity);
  EXPECT_EQ(b.chunk_count(), 2u);  // the second chunk is not sent in full
  EXPECT_EQ(b.spare_count(), 1u);
  // A repeated acknowledgement covers nothing new.
  EXPECT_EQ(b.ack(0, SendBuffer::kChunkCapacity), 0u);
  g = b.gather(vecs);
  const auto data = pattern(3 * SendBuffer::kChunkCapacity);
  EXPECT_EQ(flatten(std::span(vecs.data(), g.count)), std::vector<std::uint8_t>(data.begin() + b.sent(), data.end()));
  b.mark_sent(g.bytes, g);
  EXPECT_EQ(b.ack(2 * SendBuffer::kChunkCapacity, SendBuffer::kChunkCapacity), SendBuffer::kChunkCapacity);
  EXPECT_EQ(b.chunk_count(), 0u);
  EXPECT_EQ(b.unacked(), 0u);
  // New writes take the emptied chunks instead of fresh ones.
  const auto spare = b.spare_count();
  b.append(pattern(10));
  EXPECT_EQ(b.spare_count(), spare - 1);
}

TEST(SendBuffer, KeepsFewSpareChunksOnceEverythingIsAcknowledged) {
  SendBuffer b(1000);
  const std::size_t n = 40 * SendBuffer::kChunkCapacity;
  b.append(pattern(n));
  std::array<ngtcp2_vec, 64> vecs;
  auto g = b.gather(vecs);
  b.mark_sent(g.bytes, g);
  b.ack(0, n - 1);
  EXPECT_EQ(b.spare_count(), 39u);  // all kept while the last byte is in flight
  b.ack(n - 1, 1);
  EXPECT_EQ(b.spare_count(), SendBuffer::kSpareChunks);
}

TEST(SendBuffer, OffersTheFinOnlyWithTheLastByte) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t vec_room;
    bool fin_with_first_gather;
  };
  const Case cases[] = {
      {"empty stream", 0, 16, true},
      {"all in one gather", 1000, 16, true},
      {"more chunks than vectors", 3 * SendBuffer::kChunkCapacity, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendBuffer b;
    b.append(pattern(c.bytes));
    b.request_fin();
    EXPECT_TRUE(b.has_unsent());
    std::vector<ngtcp2_vec> vecs(c.vec_room);
    auto g = b.gather(vecs);
    EXPECT_EQ(g.fin, c.fin_with_first_gather);
    // ngtcp2 takes all but one byte: the FIN stays unsent.
    if (g.bytes > 0) {
      b.mark_sent(g.bytes - 1, g);
      EXPECT_FALSE(b.fin_sent());
      g = b.gather(vecs);
    }
    while (!g.fin) {
      b.mark_sent(g.bytes, g);
      g = b.gather(vecs);
    }
    b.mark_sent(g.bytes, g);
    EXPECT_TRUE(b.fin_sent());
    EXPECT_FALSE(b.has_unsent());
    EXPECT_EQ(b.sent(), c.bytes);
  }
}

// Random writes, gathers, partial sends and growing acknowledgements, each step checked against a
// plain copy of the stream. With `lend`, some writes are lent buffers, and their owners must be
// let go exactly when the last of their bytes is both sent and acknowledged: sooner, and a
// retransmission would read freed memory; later, and the sender's buffers would not come back.
void drive_randomly(std::uint32_t seed, bool lend) {
  std::mt19937 rng(seed);
  SendBuffer b(4);
  std::vector<std::uint8_t> oracle;
  struct Lent {
    std::weak_ptr<const void> owner;
    std::uint64_t end;
  };
  std::vector<Lent> lent;
  std::array<ngtcp2_vec, 16> vecs;
  for (int step = 0; step < 4000; ++step) {
    switch (rng() % (lend ? 4 : 3)) {
      case 0: {
        auto d = pattern(rng() % 20'000, oracle.size());
        b.append(d);
        oracle.insert(oracle.end(), d.begin(), d.end());
        break;
      }
      case 1: {
        auto g = b.gather(vecs);
        ASSERT_EQ(flatten(std::span(vecs.data(), g.count)),
                  std::vector<std::uint8_t>(oracle.begin() + static_cast<std::ptrdiff_t>(b.sent()),
                                            oracle.begin() + static_cast<std::ptrdiff_t>(b.sent() + g.bytes)));
        b.mark_sent(g.bytes ? rng() % (g.bytes + 1) : 0, g);
        break;
      }
      case 2: {
        // ngtcp2 reports the acknowledged prefix as it grows.
        const std::uint64_t upto = b.acked() + (b.sent() > b.acked() ? rng() % (b.sent() - b.acked() + 1) : 0);
        EXPECT_EQ(b.ack(b.acked(), upto - b.acked()), upto - b.acked());
        break;
      }
      default: {
        auto d = std::make_shared<const std::vector<std::uint8_t>>(pattern(rng() % 300'000, oracle.size()));
        b.lend(*d, d);
        oracle.insert(oracle.end(), d->begin(), d->end());
        if (!d->empty()) lent.push_back({d, oracle.size()});
        break;
      }
    }
    if (lend) {
      for (const auto& l : lent) ASSERT_EQ(l.owner.expired(), l.end <= std::min(b.acked(), b.sent())) << "step " << step;
    } else {
      // Memory follows the bytes not yet acknowledged and sent, never the stream's length.
      ASSERT_LE(b.chunk_count(), b.unacked() / SendBuffer::kChunkCapacity + 2);
    }
    ASSERT_EQ(b.end(), oracle.size());
  }
}

TEST(SendBuffer, RandomWritesSendsAndAcknowledgementsMatchACopyOfTheStream) { drive_randomly(7, false); }

TEST(SendBuffer, LentBytesGoOutUncopiedAndTheirOwnerIsReleasedOnceAcknowledged) { drive_randomly(11, true); }

TEST(SendBuffer, OffersLentBytesInPlace) {
  SendBuffer b;
  b.append(pattern(10));
  auto d = std::make_shared<const std::vector<std::uint8_t>>(pattern(100'000, 10));
  b.lend(*d, d);
  b.append(pattern(5, 100'010));
  std::array<ngtcp2_vec, 16> vecs;
  auto g = b.gather(vecs);
  ASSERT_EQ(g.count, 3u);
  EXPECT_EQ(vecs[1].base, d->data());
  EXPECT_EQ(vecs[1].len, d->size());
  EXPECT_EQ(flatten(std::span(vecs.data(), g.count)), pattern(100'015));
}

}  // namespace
}  // namespace cv::net::detail
