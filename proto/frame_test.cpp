#include "proto/frame.hpp"

#include <gtest/gtest.h>


#include "proto/alloc_probe.hpp"
#include "proto/files.hpp"
#include "proto/test_support.hpp"

namespace cv::proto {
namespace {

using testing::FakeReader;
using testing::FakeWriter;
using testing::hex;
using testing::run;
using testing::to_hex;
namespace pb = ::corvane::v1;

Bytes frame_of(const google::protobuf::Message& m) { return *encode_frame(m); }

pb::Control ping(std::uint64_t t) {
  pb::Control c;
  c.mutable_ping()->set_t0_us(t);
  return c;
}

// A Control whose encoding is exactly `n` bytes (n >= 11): a CursorShape with rgba.
pb::Control control_of_size(std::size_t n) {
  pb::Control c;
  c.mutable_cursor_shape()->set_rgba(std::string(n - 11, 'x'));
  EXPECT_EQ(control_encoded_len(c), n);
  return c;
}

TEST(ReadFrame, EndsAndFailuresMapToTheirErrors) {
  struct Case {
    const char* what;
    std::string data;
    std::optional<IoError> error;
    FrameError::Kind kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"no byte at all", "", std::nullopt, FrameError::Kind::Closed, "stream closed"},
      {"three prefix bytes", "04 00 00", std::nullopt, FrameError::Kind::Closed, "stream closed"},
      {"part of the body", "04 00 00 00 12 02", std::nullopt, FrameError::Kind::Io, "io: early eof"},
      {"length over the limit", "01 00 80 00 12 02 08 05", std::nullopt, FrameError::Kind::TooLarge,
       "frame too large: 8388609 bytes"},
      {"reset in the prefix", "04 00", IoError::of(IoError::Kind::BrokenPipe, "stream reset by peer (code 7)"),
       FrameError::Kind::Io, "io: stream reset by peer (code 7)"},
      {"reset in the body", "04 00 00 00 12", IoError::of(IoError::Kind::BrokenPipe, "connection lost"),
       FrameError::Kind::Io, "io: connection lost"},
      {"body does not decode", "02 00 00 00 10 05", std::nullopt, FrameError::Kind::Decode,
       "protobuf decode: failed to decode Protobuf message: Control.msg: invalid wire type: Varint (expected "
       "LengthDelimited)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReader r{hex(c.data), 1};
    r.error = c.error;
    auto got = run(read_typed_frame<pb::Control>(r));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().display(), c.text);
  }
  FakeReader r{hex("04 00 00 00 12")};
  auto got = run(read_typed_frame<pb::Control>(r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().io.kind, IoError::Kind::UnexpectedEof);
  EXPECT_EQ(got.error().cause(), "early eof");
  EXPECT_EQ(FrameError::closed().cause(), std::nullopt);
  EXPECT_EQ(FrameError::too_large(9000000).cause(), std::nullopt);
}

TEST(ReadFrame, TooLargeReadsNoBodyByte) {
  FakeReader r{hex("01 00 80 00 AA BB CC")};
  auto got = run(read_typed_frame<pb::Control>(r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().debug(), "TooLarge(8388609)");
  EXPECT_EQ(r.pos, 4u);
}

TEST(ReadFrame, DecodeErrorKeepsTheStreamAligned) {
  FakeReader r{testing::concat({hex("02 00 00 00 10 05"), frame_of(ping(9)), hex("00 00 00 00")}), 3};
  auto first = run(read_typed_frame<pb::Control>(r));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, FrameError::Kind::Decode);
  auto second = run(read_typed_frame<pb::Control>(r));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ping().t0_us(), 9u);
  auto third = run(read_typed_frame<pb::Control>(r));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->msg_case(), pb::Control::MSG_NOT_SET);
  auto end = run(read_typed_frame<pb::Control>(r));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, FrameError::Kind::Closed);
}

TEST(Frame, LimitIsInclusiveOnBothSides) {
  const auto big = control_of_size(MAX_FRAME_LEN);
  FakeWriter w;
  w.piece = 100000;  // partial writes are repeated
  ASSERT_TRUE(run(write_typed_frame(w, big)));
  ASSERT_EQ(w.data.size(), MAX_FRAME_LEN + 4);
  FakeReader r{w.data, 70000};
  auto back = run(read_typed_frame<pb::Control>(r));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->cursor_shape().rgba().size(), MAX_FRAME_LEN - 11);

  const auto too_big = control_of_size(MAX_FRAME_LEN + 1);
  FakeWriter w2;
  auto refused = run(write_typed_frame(w2, too_big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "frame too large: 8388609 bytes");
  EXPECT_EQ(w2.writes, 0u);
}

TEST(WriteFrame, FailuresAreIoErrors) {
  FakeWriter zero;
  zero.accept_limit = 3;
  auto z = run(write_typed_frame(zero, ping(5)));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind, FrameError::Kind::Io);
  EXPECT_EQ(z.error().io.kind, IoError::Kind::WriteZero);
  EXPECT_EQ(z.error().display(), "io: write zero");

  FakeWriter broken;
  broken.accept_limit = 0;
  broken.error = IoError::of(IoError::Kind::BrokenPipe, "stream stopped by peer");
  auto b = run(write_typed_frame(broken, ping(5)));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "io: stream stopped by peer");

  FakeWriter ok;
  ok.piece = 1;
  ASSERT_TRUE(run(write_typed_frame(ok, ping(5))));
  EXPECT_EQ(to_hex(ok.data), "04 00 00 00 12 02 08 05");
}

TEST(ReadFrame, AnnouncedLengthCostsOnlyWhatArrives) {
  // 8 MiB announced, ten bytes sent.
  FakeReader r{testing::concat({hex("00 00 80 00"), Bytes(10, std::byte{0x08})})};
  std::size_t largest = 0;
  std::expected<pb::Control, FrameError> got;
  {
    testing::AllocProbe probe;
    got = run(read_typed_frame<pb::Control>(r));
    largest = probe.largest();
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "io: early eof");
  EXPECT_LE(largest, FRAME_READ_CHUNK + 1024);
  EXPECT_LE(r.largest_request, FRAME_READ_CHUNK);
}

TEST(FrameDecoder, TakesBytesAsTheyArrive) {
  const Bytes stream = testing::concat({frame_of(ping(1)), hex("00 00 00 00"), hex("02 00 00 00 10 05"), frame_of(ping(2))});
  FrameDecoder dec;
  std::vector<std::string> seen;
  for (std::byte b : stream) {
    dec.feed(std::span(&b, 1));
    for (;;) {
      auto f = dec.next<pb::Control>();
      if (!f) {
        seen.push_back(f.error().kind == FrameError::Kind::Decode ? "decode" : "other");
        continue;
      }
      if (!*f) break;
      seen.push_back((*f)->has_ping() ? "ping " + std::to_string((*f)->ping().t0_us()) : "none");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ping 1", "none", "decode", "ping 2"}));
  EXPECT_TRUE(dec.finish());
}

TEST(FrameDecoder, EndsAndLimits) {
  FrameDecoder partial_prefix;
  partial_prefix.feed(hex("04 00"));
  EXPECT_EQ(partial_prefix.finish().error().kind, FrameError::Kind::Closed);

  FrameDecoder partial_body;
  partial_body.feed(hex("04 00 00 00 12"));
  auto n = partial_body.next<pb::Control>();
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
  EXPECT_EQ(partial_body.finish().error().display(), "io: early eof");

  FrameDecoder big;
  big.feed(hex("01 00 80 00"));
  auto t = big.next_body();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().debug(), "TooLarge(8388609)");

  FrameDecoder small(16);  // a stream with its own smaller limit
  small.feed(hex("11 00 00 00"));
  EXPECT_EQ(small.next_body().error().display(), "frame too large: 17 bytes");
}

TEST(NamedFrames, FileAndPairingStreams) {
  FakeWriter w;
  pb::FileHeader h;
  h.set_transfer_id(1);
  h.set_offset(262144);
  h.mutable_entry()->set_rel_path("a/b.txt");
  pb::FileTrailer failed;
  pb::PairSpake spake;
  spake.set_msg(std::string(33, 'A'));
  ASSERT_TRUE(run(write_file_header(w, h)));
  ASSERT_TRUE(run(write_file_trailer(w, failed)));
  ASSERT_TRUE(run(write_pair_spake(w, spake)));
  FakeReader r{w.data, 5};
  auto h2 = run(read_file_header(r));
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->entry().rel_path(), "a/b.txt");
  EXPECT_EQ(h2->offset(), 262144u);
  auto t2 = run(read_file_trailer(r));
  ASSERT_TRUE(t2);
  EXPECT_FALSE(t2->ok());
  auto s2 = run(read_pair_spake(r));
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->msg().size(), 33u);
}

}  // namespace
}  // namespace cv::proto
