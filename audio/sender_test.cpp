#include "audio/sender.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace cv::audio {
namespace {

AudioSender make(std::uint16_t channels, CodecMode mode) {
  auto s = AudioSender::create({64000, channels, 1, mode, true});
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

std::vector<float> tone(std::size_t frames, std::uint16_t ch, float amp = 0.3f) {
  std::vector<float> v(frames * ch);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < ch; ++c) v[i * ch + c] = amp * std::sin(0.05f * static_cast<float>(i));
  return v;
}

AudioPacket parse(const std::vector<std::uint8_t>& d) { return *parse_audio_packet(d); }

TEST(AudioPacketWire, HeaderIsLittleEndianInTableOrder) {
  AudioPacket p{{0xAA, 0xBB}, 0x0102030405060708ull, 0x1234, 2, 0x05};
  const auto bytes = encode_audio_packet(p);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{2, 5, 0x34, 0x12, 8, 7, 6, 5, 4, 3, 2, 1, 0xAA, 0xBB}));
  EXPECT_EQ(parse_audio_packet(bytes), p);
  EXPECT_FALSE(parse_audio_packet(std::span(bytes).first(11)).has_value());
}

TEST(AudioSender, OpusFrameCompletesAcrossChunksWithFirstChunksStamp) {
  auto s = make(2, CodecMode::OpusOnly);
  EXPECT_TRUE(s.push_pcm(tone(479, 2), 1000000).empty());
  auto out = s.push_pcm(tone(1, 2), 1009980);
  ASSERT_EQ(out.size(), 1u);
  const auto p = parse(out[0]);
  EXPECT_EQ(p.kind(), 1);
  EXPECT_EQ(p.timestamp_us, 1000000u);
  EXPECT_FALSE(p.is_mono());
}

TEST(AudioSender, SilenceBecomesMarkersAfter200ms) {
  for (std::uint16_t ch : {1, 2}) {
    auto s = make(ch, CodecMode::PcmOnly);
    std::vector<AudioPacket> got;
    for (int f = 0; f < 100; ++f) {
      for (auto& d : s.push_pcm(std::vector<float>(240 * ch, 0.0f), 1000 + f * 5000)) got.push_back(parse(d));
    }
    ASSERT_GE(got.size(), 40u);
    for (int i = 0; i < 39; ++i) {
      EXPECT_EQ(got[i].kind(), 0) << i;
      EXPECT_EQ(got[i].payload.size(), 480u * ch);
    }
    EXPECT_TRUE(got[39].is_silence());
    EXPECT_EQ(got[39].flags, ch == 1 ? 0x06 : 0x02);
    EXPECT_TRUE(got[39].payload.empty());
    // Then one marker every 20 frames (100 ms): frames 40..99 give markers at 59, 79, 99.
    ASSERT_EQ(got.size(), 43u);
    EXPECT_EQ(got[40].timestamp_us - got[39].timestamp_us, 100000u);
    for (std::size_t i = 40; i < got.size(); ++i) EXPECT_TRUE(got[i].is_silence());
  }
}

TEST(AudioSender, AutoModeSwitchesByRoundTripAndLoss) {
  struct Case {
    std::uint32_t rtt;
    float loss;
    bool opus;
  };
  for (auto c : {Case{5000, 0, true}, Case{4999, 0.0999f, false}, Case{0, 0.1f, true}}) {
    auto s = make(2, CodecMode::Auto);
    EXPECT_EQ(parse(s.push_pcm(tone(240, 2), 0).at(0)).kind(), 0);
    s.rtt_us = c.rtt;
    s.loss_pct = c.loss;
    auto out = s.push_pcm(tone(480, 2), 5000);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(parse(out[0]).is_opus(), c.opus) << c.rtt << " " << c.loss;
    EXPECT_EQ(s.opus_active(), c.opus);
  }
}

TEST(AudioSender, BackToPcmOnlyAfterFiveSecondsWithLookAheadFlushed) {
  auto s = make(2, CodecMode::Auto);
  s.rtt_us = 6000;
  std::uint64_t t = 0;
  std::vector<AudioPacket> last;
  (void)s.push_pcm(tone(480, 2), t);
  ASSERT_TRUE(s.opus_active());
  s.rtt_us = 100;
  std::uint64_t frames = 480;
  // 240000 frames since the switch: exactly 500 Opus frames.
  while (s.opus_active()) {
    t += 10000;
    last.clear();
    for (auto& d : s.push_pcm(tone(480, 2), t)) last.push_back(parse(d));
    frames += 480;
    ASSERT_LT(frames, 300000u);
  }
  EXPECT_EQ(frames, 240000u);  // 5 s of Opus; the switch is decided ahead of the next frame
  last.clear();
  for (auto& d : s.push_pcm(tone(480, 2), t + 10000)) last.push_back(parse(d));
  ASSERT_EQ(last.size(), 3u);  // look-ahead flush, then two 5 ms PCM frames
  const int la = s.lookahead();
  ASSERT_GT(la, 0);
  EXPECT_EQ(last[0].kind(), 0);
  EXPECT_EQ(last[0].payload.size(), static_cast<std::size_t>(la) * 4);
  EXPECT_EQ(last[1].timestamp_us - last[0].timestamp_us, static_cast<std::uint64_t>(la) * 1000000 / 48000);
}

TEST(AudioSender, CaptureFarAheadOfTheSampleClockReanchors) {
  for (auto [late, reanchored] : {std::pair{25000, true}, std::pair{15000, false}}) {
    auto s = make(2, CodecMode::PcmOnly);
    (void)s.push_pcm(tone(240, 2), 1000000);  // sample clock now at +5 ms
    auto out = s.push_pcm(tone(240, 2), 1005000 + late);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(parse(out[0]).timestamp_us, reanchored ? 1005000u + late : 1005000u) << late;
  }
}

TEST(AudioSender, PcmRoundsAndClampsAndNanLeavesThePeak) {
  auto s = make(1, CodecMode::PcmOnly);
  std::vector<float> in(240, 0.25f);
  in[0] = 1.0f;
  in[1] = -1.0f;
  in[2] = std::numeric_limits<float>::quiet_NaN();
  in[3] = 0.5f / 32768.0f;   // half away from zero
  in[4] = -0.5f / 32768.0f;
  auto out = s.push_pcm(in, 0);
  ASSERT_EQ(out.size(), 1u);
  const auto p = parse(out[0]);
  auto sample = [&](int i) { return static_cast<std::int16_t>(p.payload[2 * i] | (p.payload[2 * i + 1] << 8)); };
  EXPECT_EQ(sample(0), 32767);
  EXPECT_EQ(sample(1), -32768);
  EXPECT_EQ(sample(3), 1);
  EXPECT_EQ(sample(4), -1);
  EXPECT_EQ(s.peak_since_read, 1.0f);
  s.peak_since_read = 0;
  std::vector<float> nan(240, std::numeric_limits<float>::quiet_NaN());
  nan[7] = 0.125f;
  (void)s.push_pcm(nan, 5000);
  EXPECT_EQ(s.peak_since_read, 0.125f);
}

TEST(AudioSender, SequenceWrapsAndShortInputIsIgnored) {
  auto s = make(2, CodecMode::PcmOnly);
  EXPECT_TRUE(s.push_pcm(std::vector<float>{0.1f}, 0).empty());
  s.set_next_seq(65535);
  auto a = s.push_pcm(tone(240, 2), 0);
  auto b = s.push_pcm(tone(240, 2), 5000);
  EXPECT_EQ(parse(a.at(0)).seq, 65535);
  EXPECT_EQ(parse(b.at(0)).seq, 0);
}

TEST(AudioSender, RefusesOtherChannelCounts) {
  auto s = AudioSender::create({64000, 3, 1, CodecMode::Auto, true});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().display(), "invalid argument: channels must be 1 or 2");
}

}  // namespace
}  // namespace cv::audio
