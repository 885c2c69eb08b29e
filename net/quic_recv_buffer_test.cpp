// The receive buffer of a stream: data in order or not, straight into a waiting reader or kept,
// and the credit that goes back only as the application reads.
#include "net/quic_recv_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace cv::net::detail {
namespace {

std::vector<std::uint8_t> bytes_from(std::size_t start, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((start + i) * 37 + 1);
  return v;
}

void push_range(RecvBuffer& b, std::size_t from, std::size_t to, bool fin = false, bool direct = false) {
  b.push(from, bytes_from(from, to - from), fin, direct);
}

// [from, to) pieces of 1 to 3000 bytes that cover a stream of `total` bytes, in order.
std::vector<std::pair<std::size_t, std::size_t>> split_stream(std::mt19937& rng, std::size_t total) {
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  for (std::size_t off = 0; off < total;) {
    const std::size_t n = std::min<std::size_t>(total - off, 1 + rng() % 3000);
    pieces.emplace_back(off, off + n);
    off += n;
  }
  return pieces;
}

// Reads everything there is, `chunk` bytes at a time; the credit is what the reads returned.
std::vector<std::uint8_t> read_all(RecvBuffer& b, std::size_t chunk, std::uint64_t* credit = nullptr) {
  std::vector<std::uint8_t> out;
  std::vector<std::byte> buf(chunk);
  for (;;) {
    b.attach(buf);
    const std::size_t n = b.take_read();
    if (n == 0) break;
    if (credit) *credit += n;
    auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    out.insert(out.end(), p, p + n);
  }
  return out;
}

TEST(RecvBuffer, KeepsDataUntilReadAndGivesCreditOnlyForWhatWasRead) {
  RecvBuffer b;
  push_range(b, 0, 100'000);
  push_range(b, 100'000, 150'000);
  EXPECT_EQ(b.buffered(), 150'000u);
  EXPECT_EQ(b.consumed(), 0u);  // nothing read: no credit yet
  std::vector<std::byte> buf(70'000);
  b.attach(buf);
  EXPECT_EQ(b.take_read(), 70'000u);
  EXPECT_EQ(b.consumed(), 70'000u);
  EXPECT_EQ(b.buffered(), 80'000u);
  std::uint64_t credit = 0;
  auto rest = read_all(b, 30'000, &credit);
  EXPECT_EQ(credit, 80'000u);
  EXPECT_EQ(rest, bytes_from(70'000, 80'000));
  EXPECT_TRUE(b.empty());
}

TEST(RecvBuffer, DataForAWaitingReaderGoesIntoItsBufferThenIntoChunks) {
  RecvBuffer b;
  std::vector<std::byte> buf(1000);
  b.attach(buf);
  push_range(b, 0, 600, false, true);
  EXPECT_EQ(b.filled(), 600u);
  EXPECT_EQ(b.buffered(), 0u);
  push_range(b, 600, 1500, false, true);  // 400 fit, 500 wait
  EXPECT_EQ(b.filled(), 1000u);
  EXPECT_EQ(b.buffered(), 500u);
  EXPECT_EQ(b.take_read(), 1000u);
  EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + 1000),
            bytes_from(0, 1000));
  // With data already waiting, new data queues behind it, never into the reader's buffer first.
  b.attach(buf);
  push_range(b, 1500, 1600, false, true);
  EXPECT_EQ(b.filled(), 0u);
  EXPECT_EQ(read_all(b, 1000), bytes_from(1000, 600));
}

TEST(RecvBuffer, PutsDataArrivingOutOfOrderBackInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // [from, to)
  };
  const Case cases[] = {
      {"gap filled later", {{10, 40}, {0, 10}}},
      {"reverse", {{30, 40}, {20, 30}, {10, 20}, {0, 10}}},
      {"overlaps and duplicates", {{5, 25}, {0, 10}, {0, 10}, {20, 40}, {15, 35}}},
      {"piece inside what arrived", {{0, 40}, {10, 20}}},
      {"aside piece replaced by a longer one", {{20, 25}, {20, 40}, {0, 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecvBuffer b;
    for (auto [from, to] : c.pieces) push_range(b, from, to, to == 40);
    EXPECT_EQ(b.held_aside(), 0u);
    EXPECT_TRUE(b.fin_received());
    EXPECT_EQ(read_all(b, 7), bytes_from(0, 40));
    EXPECT_TRUE(b.at_end());
  }
}

TEST(RecvBuffer, TheEndCountsOnlyOnceEverythingBeforeItArrivedAndWasRead) {
  RecvBuffer b;
  push_range(b, 50, 60, true);  // the FIN with a gap before it
  EXPECT_FALSE(b.fin_received());
  EXPECT_EQ(b.held_aside(), 1u);
  push_range(b, 0, 50);
  EXPECT_TRUE(b.fin_received());
  EXPECT_FALSE(b.at_end());  // not read yet
  EXPECT_EQ(read_all(b, 100), bytes_from(0, 60));
  EXPECT_TRUE(b.at_end());
  // A FIN on its own, without data.
  RecvBuffer e;
  e.push(0, {}, true, false);
  EXPECT_TRUE(e.at_end());
}

TEST(RecvBuffer, DiscardDropsEverythingUnreadAndSaysHowMuch) {
  RecvBuffer b;
  std::vector<std::byte> buf(10);
  b.attach(buf);
  push_range(b, 0, 30, false, true);  // 10 in the reader's buffer, 20 kept
  push_range(b, 40, 45);              // 5 aside
  EXPECT_EQ(b.discard(), 35u);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.held_aside(), 0u);
  EXPECT_EQ(b.consumed(), 0u);
}

TEST(RecvBuffer, HandsOverOnlyTheReadersBytesWhenTheConnectionIsGone) {
  RecvBuffer b;
  std::vector<std::byte> buf(10);
  b.attach(buf);
  push_range(b, 0, 30, false, true);
  EXPECT_EQ(b.take_filled(), 10u);
  EXPECT_EQ(b.consumed(), 10u);
  EXPECT_EQ(b.buffered(), 20u);
}

// A reader that waits for its whole buffer: what it holds counts as consumed as it arrives (its
// credit may go back early), and never a second time when the read ends or is dropped.
TEST(RecvBuffer, AFillingReaderCountsWhatItHoldsOnce) {
  RecvBuffer b;
  std::vector<std::byte> buf(100);
  b.attach(buf);
  push_range(b, 0, 30, false, true);
  EXPECT_FALSE(b.would_fill());
  EXPECT_FALSE(b.commit());
  EXPECT_EQ(b.consumed(), 30u);
  EXPECT_FALSE(b.commit());  // nothing new: nothing more counted
  EXPECT_EQ(b.consumed(), 30u);
  push_range(b, 30, 150, false, true);  // 70 fill the buffer, 50 wait
  EXPECT_TRUE(b.would_fill());
  EXPECT_TRUE(b.commit());
  EXPECT_EQ(b.consumed(), 100u);
  EXPECT_EQ(b.take_read(), 100u);
  EXPECT_EQ(b.consumed(), 100u);
  EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + 100),
            bytes_from(0, 100));
  // What waited moves in at the next commit; a discard then drops only what was not counted.
  b.attach(buf);
  EXPECT_FALSE(b.commit());
  EXPECT_EQ(b.filled(), 50u);
  EXPECT_EQ(b.consumed(), 150u);
  push_range(b, 150, 170, false, true);
  EXPECT_EQ(b.discard(), 20u);
  EXPECT_EQ(b.consumed(), 150u);
  // The connection gone mid-fill: everything in the buffer is handed over, counted once.
  RecvBuffer g;
  g.attach(buf);
  push_range(g, 0, 40, false, true);
  EXPECT_FALSE(g.commit());
  push_range(g, 40, 60, false, true);
  EXPECT_EQ(g.take_filled(), 60u);
  EXPECT_EQ(g.consumed(), 60u);
}

TEST(RecvBuffer, RandomDeliveryToFillingReadersMatchesTheStream) {
  std::mt19937 rng(23);
  for (int round = 0; round < 50; ++round) {
    const std::size_t total = 1 + rng() % 300'000;
    auto pieces = split_stream(rng, total);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (rng() % 4 == 0) std::swap(pieces[i], pieces[i + 1]);
    }
    RecvBuffer b;
    std::vector<std::uint8_t> got;
    std::vector<std::byte> buf(1 + rng() % 70'000);
    bool attached = false;
    auto hand_over = [&] {
      const std::size_t n = b.take_read();
      auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
      got.insert(got.end(), p, p + n);
      attached = false;
    };
    for (auto [from, to] : pieces) {
      if (!attached && rng() % 3 == 0) {
        b.attach(buf);
        attached = true;
      }
      push_range(b, from, to, to == total, attached);
      if (!attached) continue;
      // Full, at the end, or now and then an ordinary read that takes what there is.
      if (b.commit() || b.fin_received() || rng() % 8 == 0) hand_over();
      // What the application holds is exactly what has been counted.
      ASSERT_EQ(b.consumed(), got.size() + (attached ? b.filled() : 0));
    }
    if (attached) hand_over();
    auto rest = read_all(b, buf.size());
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got, bytes_from(0, total));
    ASSERT_EQ(b.consumed(), total);
    ASSERT_TRUE(b.at_end());
  }
}

TEST(RecvBuffer, RandomDeliveryMatchesTheStream) {
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    const std::size_t total = 1 + rng() % 300'000;
    auto pieces = split_stream(rng, total);
    // Some retransmitted, some out of order.
    for (std::size_t i = 0; i < pieces.size() / 10; ++i) pieces.push_back(pieces[rng() % pieces.size()]);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (rng() % 4 == 0) std::swap(pieces[i], pieces[i + 1 + rng() % std::min<std::size_t>(8, pieces.size() - i - 1)]);
    }
    RecvBuffer b;
    std::vector<std::uint8_t> got;
    std::vector<std::byte> buf(1 + rng() % 70'000);
    std::uint64_t credit = 0;
    for (auto [from, to] : pieces) {
      const bool reader = rng() % 2 == 0;
      if (reader) b.attach(buf);
      push_range(b, from, to, to == total, reader);
      if (reader) {
        const std::size_t n = b.take_read();
        credit += n;
        auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
        got.insert(got.end(), p, p + n);
      }
      ASSERT_EQ(credit, b.consumed());
    }
    auto rest = read_all(b, buf.size(), &credit);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got, bytes_from(0, total));
    ASSERT_EQ(credit, total);
    ASSERT_TRUE(b.at_end());
  }
}

}  // namespace
}  // namespace cv::net::detail
