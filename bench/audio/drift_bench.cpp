// How the receiver's drift loop follows a sender whose clock runs off the output's, on
// simulated time: a real sender (PCM, and Opus) at 0, +-100 and +300 ppm for 120 simulated
// seconds into a receiver pulled every 10 ms (and every 3 ms, the low-latency render period).
// Printed beside each run: the truth, so that the estimate can be read as an error; and the wall
// time per simulated second beside the same pulls of a receiver without a sender (the cost of
// decoding and the loop against the bare resampler). Then the estimate over time for a wider
// range of drifts, to see how it converges.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <iterator>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "audio/receiver.hpp"
#include "audio/sender.hpp"

namespace {
using namespace cv::audio;

constexpr double kTraceAt[] = {1, 2, 5, 10, 20, 30, 60, 120};

struct Result {
  double drift_ppm_30s = 0, drift_ppm_end = 0, rate = 0, fill_err_ms = 0;
  double trace[std::size(kTraceAt)] = {};
  std::uint64_t underruns_after_1s = 0, overruns_after_1s = 0;
  double wall_s = 0;
};

Result run(double ppm, CodecMode mode, double seconds, bool with_sender = true, std::size_t pull = 480) {
  auto now = std::make_shared<std::uint64_t>(1000000);
  auto rx = *AudioReceiver::create({5, 60, 2, true}, [now] { return *now; });
  auto tx = *AudioSender::create({160000, 2, 1, mode, true});
  std::vector<float> chunk(2 * 480), out(2 * pull);
  const double pull_us = static_cast<double>(pull) * 1e6 / 48000;
  const double chunk_us = 10000.0 / (1 + ppm * 1e-6);  // output time per 10 ms of sender audio
  double next_chunk = 0;
  std::uint64_t n = 0, under_1s = 0, over_1s = 0;
  Result r;
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t traced = 0;
  for (double t = 0; t < seconds * 1e6; t += pull_us) {
    while (with_sender && next_chunk <= t) {
      for (std::size_t i = 0; i < 480; ++i) {
        const float s = 0.25f * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(n + i) / 48000.0);
        chunk[2 * i] = chunk[2 * i + 1] = s;
      }
      const auto cap = static_cast<std::uint64_t>(n * 1000000 / 48000);
      *now = 1000000 + static_cast<std::uint64_t>(next_chunk) + 1500;
      for (auto& d : tx.push_pcm(chunk, cap)) rx->push(*parse_audio_packet(d));
      n += 480;
      next_chunk += chunk_us;
    }
    *now = 1000000 + static_cast<std::uint64_t>(t) + 2000;
    rx->fill(out);
    benchmark::DoNotOptimize(out.data());
    const auto st = rx->stats();
    if (t < 1e6) {
      under_1s = st.underruns;
      over_1s = st.overruns;
    }
    if (std::fabs(t - 30e6) < pull_us / 2) r.drift_ppm_30s = st.drift_ppm;
    if (traced < std::size(kTraceAt) && t >= kTraceAt[traced] * 1e6 - pull_us / 2) r.trace[traced++] = st.drift_ppm;
  }
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto st = rx->stats();
  for (; traced < std::size(kTraceAt); ++traced) r.trace[traced] = st.drift_ppm;  // the end of the run
  r.drift_ppm_end = st.drift_ppm;
  r.rate = st.rate;
  r.fill_err_ms = st.fill_ms - st.target_ms;
  r.underruns_after_1s = st.underruns - under_1s;
  r.overruns_after_1s = st.overruns - over_1s;
  return r;
}
}  // namespace

int main() {
  const double seconds = 120;
  const auto bare = run(0, CodecMode::PcmOnly, seconds, false);
  fmt::print("reference: pulls alone, no sender: {:.3f} s wall for {:.0f} simulated s\n", bare.wall_s, seconds);
  fmt::print("{:>5} {:>5} {:>6} {:>8} {:>8} {:>8} {:>8} {:>10} {:>9} {:>6} {:>6} {:>7}\n", "codec", "pull", "ppm", "truth",
             "est@30s", "err@30s", "est@end", "rate-1", "fill err", "under", "over", "wall x");
  double worst = 0;
  std::uint64_t bad = 0;
  for (std::size_t pull : {480u, 144u}) {
    for (auto mode : {CodecMode::PcmOnly, CodecMode::OpusOnly}) {
      for (double ppm : {0.0, 100.0, -100.0, 300.0}) {
        const auto r = run(ppm, mode, seconds, true, pull);
        const double err = r.drift_ppm_30s + ppm;
        worst = std::max(worst, std::fabs(err));
        bad += r.underruns_after_1s + r.overruns_after_1s;
        fmt::print("{:>5} {:>5} {:>6.0f} {:>8.1f} {:>8.1f} {:>8.1f} {:>8.1f} {:>10.6f} {:>9.2f} {:>6} {:>6} {:>7.2f}\n",
                   mode == CodecMode::PcmOnly ? "pcm" : "opus", pull, ppm, -ppm, r.drift_ppm_30s, err, r.drift_ppm_end,
                   r.rate - 1, r.fill_err_ms, r.underruns_after_1s, r.overruns_after_1s, r.wall_s / bare.wall_s);
      }
    }
  }
  fmt::print("target: the estimate within 10 ppm of the truth after 30 s, no under- or overruns after the first second\n");
  fmt::print("worst error at 30 s {:.1f} ppm, under- and overruns after the first second {}: {}\n", worst, bad,
             worst <= 10 && bad == 0 ? "met" : "NOT met");

  fmt::print("\nestimate over time (pcm, 10 ms pulls), ppm; truth = -drift\n{:>6}", "drift");
  for (double at : kTraceAt) fmt::print(" {:>7}", fmt::format("{:.0f}s", at));
  fmt::print(" {:>6} {:>6}\n", "under", "over");
  for (double ppm : {50.0, -50.0, 200.0, -200.0, 500.0, -500.0}) {
    const auto r = run(ppm, CodecMode::PcmOnly, seconds);
    fmt::print("{:>6.0f}", ppm);
    for (double v : r.trace) fmt::print(" {:>7.1f}", v);
    fmt::print(" {:>6} {:>6}\n", r.underruns_after_1s, r.overruns_after_1s);
  }
  return 0;
}
