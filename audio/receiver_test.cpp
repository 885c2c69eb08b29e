#include "audio/receiver.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/sender.hpp"

namespace cv::audio {
namespace {

constexpr std::uint64_t kBase = 1ull << 32;

struct Rig {
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1000000);
  std::shared_ptr<AudioReceiver> rx;
  explicit Rig(ReceiverConfig cfg = {5, 60, 2, true}) {
    auto t = now;
    rx = *AudioReceiver::create(cfg, [t] { return *t; });
  }
  void advance_us(std::uint64_t us) { *now += us; }
};

// A stereo PCM packet of `frames` frames all at `value`.
AudioPacket pcm(std::uint16_t seq, float value, std::uint64_t ts = 0, std::size_t frames = 240) {
  AudioPacket p;
  p.seq = seq;
  p.stream = 1;
  p.flags = 0;
  p.timestamp_us = ts;
  const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value * 32768)));
  for (std::size_t i = 0; i < frames * 2; ++i) {
    p.payload.push_back(static_cast<std::uint8_t>(v));
    p.payload.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return p;
}

// Packet `seq` arrives 5 ms after the one before it, stamped on the sender's 5 ms grid.
void feed(Rig& r, AudioPacket p, std::uint64_t start = 1000000) {
  *r.now = start + p.seq * 5000ull;
  p.timestamp_us = p.seq * 5000ull;
  r.rx->push(std::move(p));
}

AudioPacket silence(std::uint16_t seq) {
  AudioPacket p;
  p.seq = seq;
  p.flags = kFlagSilence;
  return p;
}

TEST(AudioReceiver, OrdersDropsAndRestartsEpochs) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> seqs;
    std::uint64_t expected;  // offset from the first packet's extended number
    std::uint32_t queued;
    std::uint64_t buffered;  // frames written to the ring
  };
  const std::vector<Case> cases = {
      {"in order", {5, 6, 7}, 3, 0, 720},
      {"5 7 6: 7 waits for 6", {5, 7, 6}, 3, 0, 720},
      {"gap keeps 7 queued", {5, 7}, 1, 1, 240},
      {"duplicate of the last played", {5, 5}, 1, 0, 240},
      {"duplicate of a queued one", {5, 7, 7}, 1, 1, 240},
      {"ten behind is late", {20, 10}, 1, 0, 240},
      {"two far off are just dropped", {5, 205, 206}, 1, 0, 240},
  };
  for (const auto& c : cases) {
    Rig r;
    for (auto s : c.seqs) r.rx->push(pcm(s, 0.1f));
    const auto p = r.rx->probe();
    EXPECT_EQ(p.expected, kBase + c.seqs[0] + c.expected) << c.name;
    EXPECT_EQ(p.queued_count, c.queued) << c.name;
    EXPECT_EQ(p.buffered_frames, c.buffered) << c.name;
  }
}

TEST(AudioReceiver, ThirdFarOffPacketStartsANewEpochAtItsNumber) {
  Rig r;
  r.rx->push(pcm(5, 0.1f));
  r.rx->push(pcm(8, 0.1f));  // queued
  for (std::uint16_t s : {205, 206, 207}) r.rx->push(pcm(s, 0.1f));
  auto p = r.rx->probe();
  EXPECT_EQ(p.queued_count, 0u);
  EXPECT_EQ(p.expected & 0xFFFF, 207u);
  EXPECT_EQ(p.expected, kBase + 65536 + 207);
  r.rx->push(pcm(207, 0.1f));  // the new epoch plays it
  EXPECT_EQ(r.rx->probe().expected, kBase + 65536 + 208);
}

TEST(AudioReceiver, SequenceWrapIsNotALoss) {
  Rig r;
  for (std::uint16_t s : {65534, 65535, 0, 1}) r.rx->push(pcm(s, 0.1f));
  EXPECT_EQ(r.rx->probe().buffered_frames, 960u);
  EXPECT_EQ(r.rx->stats().plc, 0u);
}

TEST(AudioReceiver, HundredTwentyAheadForcesConcealmentOfTheMissingOne) {
  Rig r;
  r.rx->push(pcm(0, 0.1f));
  r.rx->push(pcm(119, 0.1f));
  EXPECT_EQ(r.rx->stats().plc, 0u);
  r.rx->push(pcm(121, 0.1f));  // highest - expected = 120
  const auto p = r.rx->probe();
  EXPECT_EQ(r.rx->stats().plc, 1u);
  EXPECT_EQ(p.expected, kBase + 2);
}

TEST(AudioReceiver, ConcealmentFadesToExactSilenceAfter50ms) {
  Rig r;
  // Mono 400 Hz in packets of 750 frames, so that the pitch search has something to lock on.
  for (std::uint16_t s = 0; s < 2; ++s) {
    AudioPacket p;
    p.seq = s;
    p.flags = kFlagMono;
    for (std::size_t i = 0; i < 750; ++i) {
      const double t = (s * 750.0 + i) / 48000.0;
      const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 400 * t)));
      p.payload.push_back(static_cast<std::uint8_t>(v));
      p.payload.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    r.rx->push(p);
  }
  r.rx->push(pcm(127, 0.1f));  // 125 ahead: 6 packets of 750 frames concealed, past 50 ms
  EXPECT_EQ(r.rx->stats().plc, 6u);
  const auto tail = r.rx->ring_tail(4500);
  double early = 0;
  for (std::size_t i = 0; i < 240; ++i) early = std::max(early, static_cast<double>(std::fabs(tail[2 * i])));
  EXPECT_GT(early, 0.1);  // the first 5 ms repeat the pitch
  for (std::size_t i = 2400; i < 4500; ++i) {
    ASSERT_EQ(tail[2 * i], 0.0f) << i;
    ASSERT_EQ(tail[2 * i + 1], 0.0f) << i;
  }
}

TEST(AudioReceiver, SilenceMarkerWritesNothingAndAdvances) {
  Rig r;
  r.rx->push(pcm(0, 0.1f));
  r.rx->push(silence(1));
  const auto p = r.rx->probe();
  EXPECT_TRUE(p.in_silence);
  EXPECT_EQ(p.expected, kBase + 2);
  EXPECT_EQ(p.buffered_frames, 240u);
}

std::vector<AudioPacket> opus_packets(int n, std::uint16_t first_seq, std::uint16_t channels = 2) {
  auto s = *AudioSender::create({64000, channels, 1, CodecMode::OpusOnly, true});
  s.set_next_seq(first_seq);
  std::vector<AudioPacket> out;
  std::vector<float> pcm(480 * channels);
  for (int k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < 480; ++i)
      for (std::size_t c = 0; c < channels; ++c) pcm[i * channels + c] = 0.3f * std::sin(0.06f * (k * 480 + i));
    for (auto& d : s.push_pcm(pcm, static_cast<std::uint64_t>(k) * 10000)) out.push_back(*parse_audio_packet(d));
  }
  return out;
}

TEST(AudioReceiver, FirstOpusAfterPcmLosesItsFirst120Frames) {
  Rig r;
  r.rx->push(pcm(0, 0.1f));
  auto op = opus_packets(2, 1);
  r.rx->push(op.at(0));
  EXPECT_EQ(r.rx->probe().buffered_frames, 240u + 480u - 120u);
  r.rx->push(op.at(1));  // the decoder is warm now: nothing discarded
  EXPECT_EQ(r.rx->probe().buffered_frames, 240u + 360u + 480u);
}

TEST(AudioReceiver, UndecodableOpusAdvancesExactlyOnce) {
  Rig r;
  auto op = opus_packets(1, 0);
  r.rx->push(op.at(0));
  // Parsable frame count (two 10 ms frames), but a padding flag without padding bytes.
  AudioPacket bad;
  bad.seq = 1;
  bad.flags = kFlagOpus;
  bad.payload = {0x03, 0x42};
  r.rx->push(bad);
  EXPECT_EQ(r.rx->stats().plc, 1u);
  EXPECT_EQ(r.rx->probe().expected, kBase + 2);
  // The next packet in line plays at once, not as a late or queued one.
  auto next = opus_packets(3, 0);
  r.rx->push(next.at(2));
  EXPECT_EQ(r.rx->probe().expected, kBase + 3);
  EXPECT_EQ(r.rx->probe().queued_count, 0u);
}

TEST(AudioReceiver, MalformedInputIsDropped) {
  Rig r;
  AudioPacket big = pcm(0, 0.1f);
  big.payload.resize(1502);
  AudioPacket kind3 = pcm(0, 0.1f);
  kind3.flags = 3;
  AudioPacket odd = pcm(0, 0.1f);
  odd.payload.resize(3);  // less than one stereo frame
  AudioPacket empty_opus;
  empty_opus.flags = kFlagOpus;
  for (auto p : {big, kind3, odd, empty_opus}) r.rx->push(p);
  const auto s = r.rx->stats();
  EXPECT_EQ(s.received, 4u);
  EXPECT_EQ(r.rx->probe().buffered_frames, 0u);
  EXPECT_EQ(s.plc, 0u);
}

// The sender's stamps come off the wire: stamps at the ends of their range are taken like any
// other (the sums with them wrap), and the figures stay finite.
TEST(AudioReceiver, StampsAtTheEndsOfTheirRangeArePlayed) {
  for (std::uint64_t base : {0x8000000000000000ull - 2500, 0xFFFFFFFFFFFFFFFFull - 2 * 5000, 0ull}) {
    SCOPED_TRACE(base);
    Rig r;
    for (std::uint16_t s = 0; s < 6; ++s) {
      r.rx->push(pcm(s, 0.25f, base + static_cast<std::uint64_t>(s) * 5000));
      r.advance_us(5000);
    }
    std::vector<float> out(960);
    r.rx->fill(out);
    const auto st = r.rx->stats();
    EXPECT_EQ(st.received, 6u);
    EXPECT_TRUE(std::isfinite(st.jitter_ms));
    EXPECT_GT(r.rx->probe().buffered_frames, 0u);
  }
}

TEST(AudioReceiver, CleanPcmSettlesAtEightMilliseconds) {
  Rig r;
  for (std::uint16_t s = 0; s < 2000; ++s) {
    r.rx->push(pcm(s, 0.1f, 100000 + static_cast<std::uint64_t>(s) * 5000));
    r.advance_us(5000);
    if (s % 2 == 1) {
      std::vector<float> out(960);
      r.rx->fill(out);
    }
  }
  EXPECT_NEAR(r.rx->stats().target_ms, 8.0f, 0.01f);
}

// --- playout ---------------------------------------------------------------------------------

TEST(AudioPlayout, NothingBeforeAnyPacket) {
  Rig r;
  std::vector<float> out(960, 1.0f);
  r.rx->fill(out);
  for (float x : out) ASSERT_EQ(x, 0.0f);
  EXPECT_FALSE(r.rx->stats().playing);
}

// Packets of a ramp so that each ring sample is known: frame n has value (n % 240 + 1) / 1000.
AudioPacket ramp(std::uint16_t seq, std::uint64_t ts) {
  AudioPacket p = pcm(seq, 0, ts);
  for (std::size_t i = 0; i < 240; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((i + 1) * 32768 / 1000));
    for (int c = 0; c < 2; ++c) {
      p.payload[(2 * i + c) * 2] = static_cast<std::uint8_t>(v);
      p.payload[(2 * i + c) * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  return p;
}

TEST(AudioPlayout, StartsSilentFadesInAndThenReproducesTheRing) {
  Rig r;
  for (std::uint16_t s = 0; s < 8; ++s) feed(r, ramp(s, 0));
  std::vector<float> out(2 * 480);
  r.rx->fill(out);
  ASSERT_TRUE(r.rx->stats().playing);
  EXPECT_EQ(out[0], 0.0f);
  // Frame k of the output is ring frame k (rate 1, no fraction), times the fade-in gain k/64.
  for (std::size_t k = 0; k < 480; ++k) {
    const float ring = static_cast<float>(static_cast<std::int16_t>((k % 240 + 1) * 32768 / 1000)) / 32768.0f;
    const float gain = std::min(1.0f, static_cast<float>(k) / 64.0f);
    ASSERT_NEAR(out[2 * k], ring * gain, 1e-4f) << k;
    ASSERT_EQ(out[2 * k], out[2 * k + 1]);
  }
}

TEST(AudioPlayout, UnderrunFadesOutCountsAndNotInSilence) {
  for (bool marker : {false, true}) {
    Rig r;
    std::uint16_t s = 0;
    for (; s < 6; ++s) feed(r, pcm(s, 0.5f));  // 1440 frames
    if (marker) feed(r, silence(s));
    std::vector<float> first(2 * 480);
    r.rx->fill(first);
    ASSERT_TRUE(r.rx->stats().playing);
    std::vector<float> out(2 * 960, 1.0f);  // more than the 960 frames left can give
    r.rx->fill(out);
    const auto st = r.rx->stats();
    EXPECT_FALSE(st.playing);
    EXPECT_EQ(st.underruns, marker ? 0u : 1u) << marker;
    // 960 - 18 frames produced, the last 64 fading to zero; zeros after them.
    std::size_t last_nonzero = 0;
    for (std::size_t k = 0; k < 960; ++k)
      if (out[2 * k] != 0.0f) last_nonzero = k;
    EXPECT_EQ(last_nonzero, 960u - 18u - 2u);
    EXPECT_NEAR(out[2 * (960 - 18 - 64 - 1)], 0.5f, 1e-3f);
    EXPECT_NEAR(out[2 * last_nonzero], 0.5f / 64, 1e-3f);
  }
}

TEST(AudioPlayout, FarTooFullSkipsAheadOnce) {
  Rig r;  // max 60 ms
  for (std::uint16_t s = 0; s < 20; ++s) feed(r, pcm(s, 0.2f));  // 100 ms buffered
  std::vector<float> out(2 * 480);
  r.rx->fill(out);
  EXPECT_EQ(r.rx->stats().overruns, 1u);
  const auto left = r.rx->probe().buffered_frames;
  EXPECT_LT(left, 60u * 48);
  EXPECT_GT(left, 5u * 48);
  std::vector<float> small(2 * 48);
  r.rx->fill(small);
  EXPECT_EQ(r.rx->stats().overruns, 1u);
}

TEST(AudioPlayout, MuteRampsOverTenMilliseconds) {
  Rig r;
  for (std::uint16_t s = 0; s < 10; ++s) feed(r, pcm(s, 0.5f));
  std::vector<float> out(2 * 240);
  r.rx->fill(out);  // fade-in done
  r.rx->set_muted(true);
  r.rx->fill(out);
  EXPECT_NEAR(out[0], 0.5f * (1 - 1.0f / 480), 1e-3f);
  EXPECT_NEAR(out[2 * 239], 0.5f * (1 - 240.0f / 480), 1e-3f);
  r.rx->fill(out);
  EXPECT_NEAR(out[2 * 239], 0.0f, 1e-6f);
}

// A sender whose clock runs `ppm` fast against the output's, both on simulated time.
struct DriftRun {
  ReceiverStats end;
  std::uint64_t underruns_after_1s = 0;
};
DriftRun run_drift(double ppm, double seconds) {
  Rig r;
  const double packet_us = 5000.0 / (1 + ppm * 1e-6);  // receiver time per 5 ms of sender audio
  double next_packet = 0;
  std::uint16_t seq = 0;
  std::vector<float> out(2 * 480);
  std::uint64_t under_1s = 0;
  const auto start = *r.now;
  for (double t = 0; t < seconds * 1e6; t += 10000) {
    while (next_packet <= t) {
      *r.now = start + static_cast<std::uint64_t>(next_packet) + 700;  // constant network delay
      r.rx->push(pcm(seq, 0.1f, static_cast<std::uint64_t>(seq) * 5000));
      ++seq;
      next_packet += packet_us;
    }
    *r.now = start + static_cast<std::uint64_t>(t) + 1000;
    r.rx->fill(out);
    if (t < 1e6) under_1s = r.rx->stats().underruns;
  }
  DriftRun d{r.rx->stats(), 0};
  d.underruns_after_1s = d.end.underruns - under_1s;
  return d;
}

TEST(AudioPlayout, DriftLoopFollowsTheSendersClock) {
  for (double ppm : {100.0, -100.0}) {
    const auto d = run_drift(ppm, 60);
    EXPECT_NEAR(d.end.drift_ppm, -ppm, 10) << ppm;
    EXPECT_NEAR(d.end.rate, 1 + ppm * 1e-6, 2e-5) << ppm;
    EXPECT_EQ(d.underruns_after_1s, 0u) << ppm;
  }
}

// A real sender whose clock runs `ppm` fast against the output's, 10 ms chunks leaving 1.5 ms
// before the pull that follows them (plus up to `jitter_us` of random network delay per packet,
// in arrival order), and an output pulling `pull` frames at a time; all on simulated time. Reports the statistics at 30 s and the under- and overruns after the first
// second.
struct SenderDriftRun {
  ReceiverStats at_30s;
  std::uint64_t underruns_after_1s = 0, overruns_after_1s = 0;
};
SenderDriftRun run_sender_drift(double ppm, CodecMode mode, std::size_t pull, double jitter_us = 0) {
  Rig r;
  auto tx = *AudioSender::create({160000, 2, 1, mode, true});
  std::vector<float> chunk(2 * 480), out(2 * pull);
  const double chunk_us = 10000.0 / (1 + ppm * 1e-6);  // receiver time per 10 ms of sender audio
  const double pull_us = static_cast<double>(pull) * 1e6 / 48000;
  const auto start = *r.now;
  double next_chunk = 0;
  std::uint64_t n = 0;
  ReceiverStats at_1s;
  SenderDriftRun run;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> delay(0, jitter_us);
  std::vector<std::pair<double, AudioPacket>> in_flight;  // arrival time, packet
  for (double t = 0; t <= 30e6; t += pull_us) {
    while (next_chunk + 1500 <= t) {
      for (std::size_t i = 0; i < 480; ++i) {
        chunk[2 * i] = chunk[2 * i + 1] =
            0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(n + i) / 48000));
      }
      for (auto& d : tx.push_pcm(chunk, n * 1000000 / 48000)) {
        in_flight.emplace_back(next_chunk + 1500 + (jitter_us > 0 ? delay(rng) : 0.0), *parse_audio_packet(d));
      }
      n += 480;
      next_chunk += chunk_us;
    }
    std::stable_sort(in_flight.begin(), in_flight.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto arrived = in_flight.begin();
    for (; arrived != in_flight.end() && arrived->first <= t; ++arrived) {
      *r.now = start + static_cast<std::uint64_t>(arrived->first);
      r.rx->push(arrived->second);
    }
    in_flight.erase(in_flight.begin(), arrived);
    *r.now = start + static_cast<std::uint64_t>(t);
    r.rx->fill(out);
    if (t < 1e6) at_1s = r.rx->stats();
  }
  run.at_30s = r.rx->stats();
  run.underruns_after_1s = run.at_30s.underruns - at_1s.underruns;
  run.overruns_after_1s = run.at_30s.overruns - at_1s.overruns;
  return run;
}

// The reported drift has to be right within half a minute of a start, whatever the drift's
// sign and size and however large the output's pulls; the start's excess depth must not show
// up as drift (the 0 ppm rows) and the loop must not run the buffer dry while it settles.
// Each row is half a minute of audio: they run as tests of their own.
struct DriftCase {
  double ppm;
  CodecMode mode;
  std::size_t pull;
};
class DriftEstimate : public testing::TestWithParam<DriftCase> {};

TEST_P(DriftEstimate, WithinTenPpmAfterThirtySeconds) {
  const auto& c = GetParam();
  const auto d = run_sender_drift(c.ppm, c.mode, c.pull);
  EXPECT_NEAR(d.at_30s.drift_ppm, -c.ppm, 10);
  EXPECT_EQ(d.underruns_after_1s, 0u);
  EXPECT_EQ(d.overruns_after_1s, 0u);
  EXPECT_TRUE(d.at_30s.playing);
}

INSTANTIATE_TEST_SUITE_P(
    AudioPlayout, DriftEstimate,
    testing::Values(DriftCase{0, CodecMode::PcmOnly, 480}, DriftCase{50, CodecMode::PcmOnly, 480},
                    DriftCase{-50, CodecMode::PcmOnly, 480}, DriftCase{100, CodecMode::PcmOnly, 480},
                    DriftCase{-100, CodecMode::PcmOnly, 480}, DriftCase{200, CodecMode::PcmOnly, 480},
                    DriftCase{-200, CodecMode::PcmOnly, 480}, DriftCase{300, CodecMode::PcmOnly, 480},
                    DriftCase{500, CodecMode::PcmOnly, 480}, DriftCase{-500, CodecMode::PcmOnly, 480},
                    DriftCase{0, CodecMode::PcmOnly, 144}, DriftCase{-100, CodecMode::PcmOnly, 144},
                    DriftCase{300, CodecMode::PcmOnly, 144}, DriftCase{-500, CodecMode::PcmOnly, 144},
                    DriftCase{0, CodecMode::OpusOnly, 480}, DriftCase{100, CodecMode::OpusOnly, 480},
                    DriftCase{-100, CodecMode::OpusOnly, 480}, DriftCase{300, CodecMode::OpusOnly, 480},
                    DriftCase{-500, CodecMode::OpusOnly, 480}, DriftCase{-200, CodecMode::OpusOnly, 144}),
    [](const testing::TestParamInfo<DriftCase>& info) {
      const auto& c = info.param;
      const long ppm = std::lround(c.ppm);
      return std::string(c.mode == CodecMode::OpusOnly ? "Opus" : "Pcm") + (ppm < 0 ? "Minus" : "Plus") +
             std::to_string(std::labs(ppm)) + "ppmPullsOf" + std::to_string(c.pull);
    });

// The faster loop must stay calm on a jittery network: random delays of up to 3 ms or 8 ms per
// packet (reordering some) raise the target, and the loop then follows that target without
// running dry or overfilling, and still finds the drift roughly.
TEST(AudioPlayout, JitteryArrivalsNeitherUnderrunNorOverrun) {
  struct Case {
    double ppm;
    CodecMode mode;
    std::size_t pull;
    double jitter_us;
  };
  const Case cases[] = {
      {100, CodecMode::PcmOnly, 480, 3000},  {-100, CodecMode::OpusOnly, 480, 3000},
      {-300, CodecMode::PcmOnly, 144, 8000}, {300, CodecMode::OpusOnly, 144, 8000},
  };
  for (const auto& c : cases) {
    const auto d = run_sender_drift(c.ppm, c.mode, c.pull, c.jitter_us);
    const auto label = testing::Message() << (c.mode == CodecMode::OpusOnly ? "opus " : "pcm ") << c.ppm << " ppm, pulls of "
                                          << c.pull << ", jitter " << c.jitter_us << " us";
    EXPECT_EQ(d.underruns_after_1s, 0u) << label;
    EXPECT_EQ(d.overruns_after_1s, 0u) << label;
    EXPECT_TRUE(d.at_30s.playing) << label;
    EXPECT_NEAR(d.at_30s.drift_ppm, -c.ppm, 100) << label;
  }
}

}  // namespace
}  // namespace cv::audio
