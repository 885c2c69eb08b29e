#include "video/stream.hpp"

#include <gtest/gtest.h>

#include "proto/alloc_probe.hpp"
#include "proto/test_support.hpp"

namespace cv::video {
namespace {

using proto::testing::FakeReader;
using proto::testing::FakeWriter;
using proto::testing::hex;
using proto::testing::run;
using proto::testing::to_hex;

VideoFrameHeader sample_header() {
  VideoFrameHeader h;
  h.seq = 1;
  h.flags = VideoFrameHeader::make_flags(1, true, false);
  h.picture_size = VideoFrameHeader::make_picture_size(1920, 1080);
  h.ts_us = 1'000'000;
  return h;
}

TEST(VideoRecord, HeaderBytesBothWays) {
  const auto h = sample_header();
  EXPECT_EQ(h.flags, 0x11);
  const std::vector<std::byte> payload(5, std::byte{0xAB});
  FakeWriter w;
  w.piece = 7;
  ASSERT_TRUE(run(write_video_payload(w, h, payload)));
  ASSERT_EQ(w.data.size(), 26u);
  EXPECT_EQ(to_hex(std::span(w.data).first(21)),
            "01 00 00 00 11 80 07 38 04 40 42 0F 00 00 00 00 00 05 00 00 00");

  FakeReader r{w.data, 3};
  auto rec = run(read_video_payload(r));
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_EQ(rec->header, h);
  EXPECT_EQ(rec->header.width(), 1920);
  EXPECT_EQ(rec->header.height(), 1080);
  EXPECT_EQ(rec->header.codec(), 1);
  EXPECT_TRUE(rec->header.keyframe());
  EXPECT_EQ(rec->payload, payload);
}

TEST(VideoRecord, KeepAliveAndBackToBackRecords) {
  VideoFrameHeader keep;
  keep.seq = 0xFFFFFFFF;
  keep.flags = VideoFrameHeader::make_flags(1, false, true);
  EXPECT_EQ(keep.flags, 0x12);
  FakeWriter w;
  ASSERT_TRUE(run(write_video_payload(w, keep, {})));
  ASSERT_TRUE(run(write_video_payload(w, sample_header(), hex("01 02 03"))));
  EXPECT_EQ(w.data.size(), 21u + 21u + 3u);
  FakeReader r{w.data};
  auto a = run(read_video_payload(r));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->header.keepalive());
  EXPECT_TRUE(a->payload.empty());
  auto b = run(read_video_payload(r));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->payload.size(), 3u);
  auto end = run(read_video_payload(r));  // the sender finished the stream
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, IoError::Kind::UnexpectedEof);
  EXPECT_EQ(end.error().display(), "early eof");
}

TEST(VideoRecord, ReadFailures) {
  struct Case {
    const char* what;
    std::vector<std::byte> data;
    std::optional<IoError> error;
    IoError::Kind kind;
    const char* text;
  };
  auto header_with_len = [](std::uint32_t len) {
    const auto b = encode_video_header(sample_header(), len);
    return std::vector<std::byte>(b.begin(), b.end());
  };
  std::vector<Case> cases = {
      {"ten header bytes", hex("01 00 00 00 11 80 07 38 04 40"), std::nullopt, IoError::Kind::UnexpectedEof, "early eof"},
      {"part of the payload", proto::testing::concat({header_with_len(5), hex("01 02")}), std::nullopt,
       IoError::Kind::UnexpectedEof, "early eof"},
      {"length out of range", header_with_len(MAX_VIDEO_PAYLOAD_LEN + 1), std::nullopt, IoError::Kind::InvalidData,
       "video payload length out of range"},
      {"reset", hex("01 00"), IoError::of(IoError::Kind::BrokenPipe, "stream reset by peer"), IoError::Kind::BrokenPipe,
       "stream reset by peer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReader r{c.data, 4};
    r.error = c.error;
    auto got = run(read_video_payload(r));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().display(), c.text);
  }
}

TEST(VideoRecord, PayloadLimitIsInclusive) {
  const std::vector<std::byte> max(MAX_VIDEO_PAYLOAD_LEN, std::byte{1});
  FakeWriter w;
  ASSERT_TRUE(run(write_video_payload(w, sample_header(), max)));
  EXPECT_EQ(w.writes, 2u);  // header and payload, the payload straight from our buffer
  FakeReader r{std::move(w.data)};
  auto rec = run(read_video_payload(r));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->payload.size(), MAX_VIDEO_PAYLOAD_LEN);

  const std::vector<std::byte> over(MAX_VIDEO_PAYLOAD_LEN + 1);
  FakeWriter w2;
  auto refused = run(write_video_payload(w2, sample_header(), over));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "video payload too large");
  EXPECT_EQ(w2.writes, 0u);
}

TEST(VideoRecord, AnnouncedLengthCostsOnlyWhatArrives) {
  // 256 streams (as many uni streams as a partner may open at once), each announcing 64 MiB
  // and sending 100 bytes: no read may reserve the announced length.
  for (int i = 0; i < 256; ++i) {
    const auto head = encode_video_header(sample_header(), MAX_VIDEO_PAYLOAD_LEN);
    FakeReader s{proto::testing::concat({std::vector<std::byte>(head.begin(), head.end()), std::vector<std::byte>(100)})};
    std::size_t largest = 0;
    std::expected<VideoRecord, IoError> rec;
    {
      proto::testing::AllocProbe probe;
      rec = run(read_video_payload(s));
      largest = probe.largest();
    }
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().display(), "early eof");
    ASSERT_LE(largest, proto::FRAME_READ_CHUNK + 1024) << "stream " << i;
  }
}

}  // namespace
}  // namespace cv::video
