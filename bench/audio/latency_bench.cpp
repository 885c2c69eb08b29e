// One-way latency of the audio road on simulated time: clicks from a microphone that delivers
// 10 ms chunks, the sender (Opus 10 ms frames forced; PCM beside it), datagrams handed to the
// receiver as they leave, and a render device that wakes every 3 ms (the low-latency road's
// period) and tops its buffer up to 1.5 periods; a 10 ms render beside it. The datagram hop is in
// process: its one-way time is what the RTT/2 term takes out, so render - capture is printed
// directly. Reference, same run: the same clicks captured and rendered without codec or jitter
// buffer (chunks straight into the device queue).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "audio/receiver.hpp"
#include "audio/sender.hpp"

namespace {
using namespace cv::audio;

constexpr int kClicks = 200;
constexpr double kClickEveryUs = 100000;  // one click every 100 ms
constexpr std::size_t kChunk = 480;

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  int found = 0;
};

Figures figures(std::vector<double> v) {
  Figures f;
  f.found = static_cast<int>(v.size());
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.p50 = v[v.size() / 2];
  f.p99 = v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1)];
  f.max = v.back();
  return f;
}

// A click: 1 ms of 1 kHz at 0.8, at a capture instant that wanders through the chunk.
double click_time_us(int k) { return 50000 + k * kClickEveryUs + (k * 3371 % 10000); }

float mic_sample(std::uint64_t frame) {
  const double t_us = static_cast<double>(frame) * 1e6 / 48000;
  for (int k = 0; k < kClicks; ++k) {
    const double d = t_us - click_time_us(k);
    if (d >= 0 && d < 1000) return static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 1000 * d / 1e6 + 0.5));
    if (d < 0) break;
  }
  return 0;
}

// `codec`: nullopt runs the reference road without codec or jitter buffer.
Figures run(std::optional<CodecMode> codec, std::uint32_t period_frames) {
  auto now = std::make_shared<std::uint64_t>(0);
  std::shared_ptr<AudioReceiver> rx;
  std::optional<AudioSender> tx;
  if (codec) {
    rx = *AudioReceiver::create({5, 60, 2, true}, [now] { return *now; });
    tx = *AudioSender::create({160000, 2, 1, *codec, true});
  }
  std::deque<float> direct;  // the reference road's device queue
  const double period_us = period_frames * 1e6 / 48000;
  const std::uint32_t target = period_frames + period_frames / 2;
  const std::uint32_t queued_at_wake = target - period_frames;
  std::vector<float> chunk(2 * kChunk), out(2 * period_frames);
  std::uint64_t captured = 0;
  double next_chunk_us = kChunk * 1e6 / 48000;  // a chunk leaves once its 10 ms are recorded
  std::vector<double> latencies;
  int last_click = -1, quiet = 0;
  bool in_click = false;
  const double end_us = click_time_us(kClicks - 1) + 500000;
  for (double wake = period_us; wake < end_us; wake += period_us) {
    while (next_chunk_us <= wake) {
      for (std::size_t i = 0; i < kChunk; ++i) chunk[2 * i] = chunk[2 * i + 1] = mic_sample(captured + i);
      const auto cap_us = captured * 1000000 / 48000;
      *now = static_cast<std::uint64_t>(next_chunk_us);
      if (codec) {
        for (auto& d : tx->push_pcm(chunk, cap_us)) rx->push(*parse_audio_packet(d));
      } else {
        direct.insert(direct.end(), chunk.begin(), chunk.end());
      }
      captured += kChunk;
      next_chunk_us += kChunk * 1e6 / 48000;
    }
    *now = static_cast<std::uint64_t>(wake);
    if (codec) {
      rx->fill(out);
    } else {
      for (auto& s : out) {
        if (direct.empty()) {
          s = 0;
        } else {
          s = direct.front();
          direct.pop_front();
        }
      }
    }
    for (std::uint32_t i = 0; i < period_frames; ++i) {
      const bool loud = std::fabs(out[2 * i]) > 0.3f;
      quiet = loud ? 0 : quiet + 1;
      if (loud && !in_click) {
        // The click it plays is the last one captured before (clicks are 100 ms apart, far
        // more than any latency here).
        const double played = wake + (queued_at_wake + i) * 1e6 / 48000;
        int k = -1;
        while (k + 1 < kClicks && click_time_us(k + 1) <= played) ++k;
        if (k > last_click) {
          latencies.push_back((played - click_time_us(k)) / 1000.0);
          last_click = k;
        }
        in_click = true;
      }
      if (in_click && quiet > 240) in_click = false;  // over after 5 ms of quiet
    }
  }
  return figures(std::move(latencies));
}

}  // namespace

int main() {
  fmt::print("{:<34} {:>7} {:>8} {:>8} {:>8}\n", "road", "clicks", "p50 ms", "p99 ms", "max ms");
  auto line = [](const char* what, const Figures& f) {
    fmt::print("{:<34} {:>7} {:>8.2f} {:>8.2f} {:>8.2f}\n", what, f.found, f.p50, f.p99, f.max);
  };
  const auto ref3 = run(std::nullopt, 144);
  line("reference, 3 ms render", ref3);
  const auto opus3 = run(CodecMode::OpusOnly, 144);
  line("opus 10 ms frames, 3 ms render", opus3);
  line("pcm, 3 ms render", run(CodecMode::PcmOnly, 144));
  const auto ref10 = run(std::nullopt, 480);
  line("reference, 10 ms render", ref10);
  line("opus 10 ms frames, 10 ms render", run(CodecMode::OpusOnly, 480));
  fmt::print("opus over the reference (3 ms render): p50 +{:.2f} ms, p99 +{:.2f} ms\n", opus3.p50 - ref3.p50, opus3.p99 - ref3.p99);
  fmt::print("target: p99 <= 30 ms for opus with a 3 ms render\n");
  return 0;
}
