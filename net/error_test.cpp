#include "net/error.hpp"

#include <gtest/gtest.h>

#include "net/fingerprint.hpp"

using cv::net::NetError;
using cv::net::StreamError;

TEST(NetError, DisplayTexts) {
  std::vector<std::uint8_t> ab(32, 0xab);
  StreamError reset{StreamError::Kind::PeerStopped, 0, {}};
  struct Case {
    NetError e;
    std::string want;
  } cases[] = {
      {NetError::locked(7), "pairing is locked for 7 s after too many wrong codes"},
      {NetError::incompatible_version(0x20000, 0x10000), "incompatible protocol version (peer 0x20000, own 0x10000)"},
      {NetError::incompatible_version(255, 0x10000), "incompatible protocol version (peer 0xff, own 0x10000)"},
      {NetError::fingerprint_mismatch(), "peer presented an unexpected certificate"},
      {NetError::unknown_peer(cv::net::hex_encode(ab)), "peer is not paired (fingerprint " + std::string(32 * 2, ' ') + ")"},
      {NetError::read(reset), "quic read: stream reset by peer: error 0"},
      {NetError::write(reset), "quic write: sending stopped by peer: error 0"},
      {NetError::frame(cv::proto::FrameError::too_large(8388609)), "frame: frame too large: 8388609 bytes"},
      {NetError::frame(cv::proto::FrameError::io_failed(cv::IoError::of(cv::IoError::Kind::UnexpectedEof, "early eof"))),
       "frame: io: early eof"},
      {NetError::platform(cv::platform::PlatformError::os(static_cast<std::int32_t>(0x80070005), "CryptProtectData: Access is denied.")),
       "platform: os error 0xffffffff80070005: CryptProtectData: Access is denied."},
  };
  // The fingerprint row: "ab" 32 times.
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  cases[4].want = "peer is not paired (fingerprint " + abab + ")";
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.want);
}

TEST(NetError, DebugForms) {
  EXPECT_EQ(NetError::fingerprint_mismatch().debug(), "FingerprintMismatch");
  EXPECT_EQ(NetError::incompatible_version(0x20000, 0x10000).debug(), "IncompatibleVersion { peer: 131072, own: 65536 }");
  EXPECT_EQ(NetError::frame(cv::proto::FrameError::closed()).debug(), "Frame(Closed)");
}
