// The packet writer's batching, probes, held batches and pacing charge, with a scripted source
// of packets and a sink that records what the socket was handed.
#include "net/quic_packet_writer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace cv::net::detail {
namespace {

struct ScriptPacket {
  std::size_t len;  // 0: nothing more; a negative error is given as `error`
  std::uint8_t ecn = 0;
  ngtcp2_ssize error = 0;
};

// Each packet is filled with its own number, so a send's bytes show which packets it carries.
struct ScriptSource {
  std::deque<ScriptPacket> script;
  bool more_queued = false;
  int next_id = 1;
  int calls = 0;
  ngtcp2_ssize next(std::uint8_t* dest, std::size_t cap, std::uint8_t& ecn) {
    ++calls;
    if (script.empty()) return 0;
    auto p = script.front();
    script.pop_front();
    if (p.error != 0) return p.error;
    EXPECT_LE(p.len, cap);
    std::fill_n(dest, p.len, static_cast<std::uint8_t>(next_id++));
    ecn = p.ecn;
    return static_cast<ngtcp2_ssize>(p.len);
  }
  bool pending() const { return more_queued; }
};

struct Sent {
  std::vector<std::uint8_t> bytes;
  std::size_t seg;
  std::uint8_t ecn;
  // The packet numbers in the send, one per segment.
  std::vector<int> ids() const {
    std::vector<int> v;
    for (std::size_t off = 0; off < bytes.size(); off += seg) v.push_back(bytes[off]);
    return v;
  }
};

struct RecordingSink {
  std::vector<Sent> sent;
  int refuse_from = -1;  // sends from this index on would block
  int attempts = 0;
  bool send(const std::uint8_t* data, std::size_t len, std::size_t seg, std::uint8_t ecn) {
    if (refuse_from >= 0 && attempts++ >= refuse_from) return false;
    sent.push_back(Sent{std::vector<std::uint8_t>(data, data + len), seg, ecn});
    return true;
  }
};

PacketShape shape(std::size_t max_segs = 64, std::size_t limit = 512) {
  PacketShape s;
  s.max_udp = 1200;
  s.max_pkt = 1452;
  s.max_segs = max_segs;
  s.packet_limit = limit;
  return s;
}

std::deque<ScriptPacket> full(int n, std::uint8_t ecn = 0) { return std::deque<ScriptPacket>(n, ScriptPacket{1200, ecn}); }

TEST(PacketWriter, BatchesFullPacketsAndEndsABatchAtAShorterOne) {
  struct Case {
    const char* name;
    std::deque<ScriptPacket> script;
    std::size_t max_segs;
    std::vector<std::vector<int>> sends;  // packet numbers per send
    std::vector<std::size_t> segs;
  };
  auto five_then_short = full(5);
  five_then_short.push_back({500});
  five_then_short.push_back({1200});
  const Case cases[] = {
      {"one packet: its own length is the segment", {{700}}, 64, {{1}}, {700}},
      {"full packets then a shorter one", five_then_short, 64, {{1, 2, 3, 4, 5, 6}, {7}}, {1200, 1200}},
      {"the segment limit splits", full(7), 3, {{1, 2, 3}, {4, 5, 6}, {7}}, {1200, 1200, 1200}},
      {"no offload: one packet a send", full(3), 1, {{1}, {2}, {3}}, {1200, 1200, 1200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketWriter w;
    ScriptSource src{c.script};
    RecordingSink sink;
    auto r = w.run(shape(c.max_segs), src, sink);
    EXPECT_EQ(r.stop, PacketWriter::Stop::Drained);
    ASSERT_EQ(sink.sent.size(), c.sends.size());
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      EXPECT_EQ(sink.sent[i].seg, c.segs[i]);
      EXPECT_EQ(sink.sent[i].ids(), c.sends[i]);
    }
  }
}

TEST(PacketWriter, APathMtuProbeGoesOutAloneAfterTheBatchBeforeIt) {
  PacketWriter w;
  ScriptSource src{{{1200}, {1200}, {1452}, {1200}, {300}}};
  RecordingSink sink;
  auto r = w.run(shape(), src, sink);
  EXPECT_EQ(r.packets, 5u);
  ASSERT_EQ(sink.sent.size(), 3u);
  EXPECT_EQ(sink.sent[0].ids(), (std::vector<int>{1, 2}));
  EXPECT_EQ(sink.sent[1].bytes.size(), 1452u);
  EXPECT_EQ(sink.sent[1].seg, 1452u);
  EXPECT_EQ(sink.sent[1].ids(), std::vector<int>{3});
  EXPECT_EQ(sink.sent[2].ids(), (std::vector<int>{4, 5}));
}

TEST(PacketWriter, EachSendCarriesOneEcnMarkingAndEveryPacketKeepsItsOwn) {
  PacketWriter w;
  ScriptSource src{{{1200, 2}, {1200, 2}, {1200, 0}, {1200, 0}, {800, 2}}};
  RecordingSink sink;
  w.run(shape(), src, sink);
  ASSERT_EQ(sink.sent.size(), 3u);
  EXPECT_EQ(sink.sent[0].ids(), (std::vector<int>{1, 2}));
  EXPECT_EQ(sink.sent[0].ecn, 2);
  EXPECT_EQ(sink.sent[1].ids(), (std::vector<int>{3, 4}));
  EXPECT_EQ(sink.sent[1].ecn, 0);
  EXPECT_EQ(sink.sent[2].ids(), std::vector<int>{5});
  EXPECT_EQ(sink.sent[2].bytes.size(), 800u);
  EXPECT_EQ(sink.sent[2].ecn, 2);
}

TEST(PacketWriter, ABatchTheSocketRefusesIsHeldAndSentUnchangedOnceWritable) {
  PacketWriter w;
  ScriptSource src{full(3)};
  src.script.push_back({400});
  src.script.push_back({1200});
  RecordingSink sink;
  sink.refuse_from = 0;
  auto r = w.run(shape(), src, sink);
  EXPECT_EQ(r.stop, PacketWriter::Stop::Blocked);
  EXPECT_TRUE(r.charge_pacing);
  EXPECT_TRUE(w.holding());
  EXPECT_EQ(src.script.size(), 1u);  // the pass stopped at the refused batch
  // Nothing new is written while a batch waits.
  const int calls = src.calls;
  EXPECT_EQ(w.run(shape(), src, sink).stop, PacketWriter::Stop::Blocked);
  EXPECT_EQ(src.calls, calls);
  EXPECT_FALSE(w.resend_held(sink));
  sink.refuse_from = -1;
  EXPECT_TRUE(w.resend_held(sink));
  EXPECT_FALSE(w.holding());
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0].ids(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(sink.sent[0].bytes.size(), 3 * 1200u + 400u);
  EXPECT_EQ(w.run(shape(), src, sink).stop, PacketWriter::Stop::Drained);
  EXPECT_EQ(sink.sent.back().ids(), std::vector<int>{5});
}

TEST(PacketWriter, AnErrorEndsThePassWithoutSendingItsLastBatch) {
  PacketWriter w;
  ScriptSource src{{{1200}, {1200}, {0, 0, NGTCP2_ERR_CALLBACK_FAILURE}}};
  RecordingSink sink;
  auto r = w.run(shape(), src, sink);
  EXPECT_EQ(r.stop, PacketWriter::Stop::Error);
  EXPECT_EQ(r.error, NGTCP2_ERR_CALLBACK_FAILURE);
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_FALSE(w.holding());
}

TEST(PacketWriter, APassStopsAtItsPacketLimit) {
  PacketWriter w;
  ScriptSource src{full(10)};
  RecordingSink sink;
  auto r = w.run(shape(64, 4), src, sink);
  EXPECT_EQ(r.stop, PacketWriter::Stop::Limit);
  EXPECT_EQ(r.packets, 4u);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0].ids(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(PacketWriter, PacingIsChargedOnlyWhenDataWaitsBehindThePass) {
  struct Case {
    const char* name;
    int packets;
    bool more_queued;
    bool charge;
  };
  const Case cases[] = {
      {"queues emptied", 3, false, false},
      {"more queued", 3, true, true},
      {"nothing written", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketWriter w;
    ScriptSource src{full(c.packets)};
    src.more_queued = c.more_queued;
    RecordingSink sink;
    EXPECT_EQ(w.run(shape(), src, sink).charge_pacing, c.charge);
  }
}

}  // namespace
}  // namespace cv::net::detail
