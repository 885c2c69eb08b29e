// 600 pictures of a 1080p60 test pattern: capture -> libx264 (zero latency) -> 21-byte video
// records through an in-memory byte pipe -> decoder -> recording presenter. Prints the added
// latency per frame (present time minus capture time) at p50/p95/p99/max and the drops, with one
// encoder thread, with the threads the product picks and with all cores, beside the raw encode
// cost (the same encoder on the same pictures, encode calls alone) and the conversion and decode
// shares. Then the capture pacer's jitter at 60 fps. The target is p99 <= 16.7 ms, printed as a
// ratio.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform-sim/sim_desktop.hpp"
#include "platform-sim/video/sim_video.hpp"
#include "video/codec/decoder.hpp"
#include "video/codec/encoder.hpp"
#include "video/encoder_config.hpp"
#include "video/pacing.hpp"
#include "video/stream.hpp"
#include "video/test_pattern.hpp"

namespace {

using namespace cv;
using platform::VideoFrame;

constexpr std::uint32_t W = 1920, H = 1080, FPS = 60, FRAMES = 600;

template <class T>
class Queue {
public:
  void push(T v) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // The newest item; older ones are dropped (the encoder takes the latest picture).
  std::optional<T> pop_newest(std::size_t& dropped) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    dropped += q_.size() - 1;
    T v = std::move(q_.back());
    q_.clear();
    return v;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

struct Percentiles {
  double p50, p95, p99, max;
};
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0, 0};
  std::ranges::sort(v);
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.50), at(0.95), at(0.99), v.back()};
}

std::unique_ptr<video::ff::FfmpegEncoder> make_encoder(std::uint32_t threads) {
  auto o = video::nvenc_default_options();
  o.encoder_override = "libx264";
  o.threads = threads;
  auto e = video::ff::FfmpegEncoder::create({W, H, FPS, 20'000, platform::VideoCodec::H264, false}, o);
  if (!e) {
    fmt::print(stderr, "encoder: {}\n", e.error().display());
    std::exit(1);
  }
  return std::move(*e);
}

std::shared_ptr<platform::sim::SimDesktopScreens> screen() {
  platform::ScreenInfo s;
  s.id = 1;
  s.width = W;
  s.height = H;
  s.refresh_mhz = FPS * 1000;
  return std::make_shared<platform::sim::SimDesktopScreens>(
      std::make_shared<platform::sim::SimDesktop>(std::vector<platform::ScreenInfo>{s}));
}

struct RunResult {
  Percentiles latency_ms;
  std::size_t presented = 0, dropped = 0;
  double encode_ms = 0, decode_ms = 0;  // means per frame
  std::vector<double> delivery_intervals_ms;
};

RunResult pipeline(std::uint32_t threads) {
  auto enc = make_encoder(threads);
  auto dec = *video::ff::FfmpegDecoder::open_software({W, H, 0, 0, platform::VideoCodec::H264, false});
  platform::sim::RecordingPresenter presenter({{0, false, 0, 0, W, H}, {}, {}, 0, nullptr});
  platform::sim::TestPatternCapture capture(screen(), std::make_shared<platform::sim::CaptureScript>());

  Queue<VideoFrame> frames;
  Queue<std::vector<std::uint8_t>> pipe;  // the record bytes, as a stream carries them
  std::vector<std::uint64_t> deliveries;
  std::mutex dmu;
  std::atomic<std::uint32_t> captured{0};
  capture.start_desktop_capture(1, FPS, [&](platform::CaptureEvent e) {
    if (auto* f = std::get_if<platform::CaptureFrame>(&e)) {
      if (captured.fetch_add(1) >= FRAMES) return true;
      {
        std::lock_guard lk(dmu);
        deliveries.push_back(platform::sim::video_clock_us());
      }
      frames.push(std::move(f->frame));
      if (captured.load() == FRAMES) frames.close();
    }
    return true;
  });

  RunResult r;
  double encode_total = 0, decode_total = 0;
  std::size_t encoded = 0, queue_drops = 0;
  std::thread sender([&] {
    std::uint32_t seq = 0;
    while (auto f = frames.pop_newest(queue_drops)) {
      auto got = enc->encode_frame(*f, seq == 0);
      if (!got) continue;
      for (auto& p : *got) {
        encode_total += p.encode_us / 1000.0;
        ++encoded;
        video::VideoFrameHeader h;
        h.seq = seq++;
        h.flags = video::VideoFrameHeader::make_flags(1, p.keyframe, false);
        h.picture_size = video::VideoFrameHeader::make_picture_size(W, H);
        h.ts_us = p.timestamp;
        const auto head = video::encode_video_header(h, static_cast<std::uint32_t>(p.data.size()));
        std::vector<std::uint8_t> rec(video::VIDEO_HEADER_LEN + p.data.size());
        std::memcpy(rec.data(), head.data(), head.size());
        std::memcpy(rec.data() + head.size(), p.data.data(), p.data.size());
        pipe.push(std::move(rec));
      }
    }
    pipe.close();
  });
  std::vector<double> latency;
  std::thread viewer([&] {
    while (auto rec = pipe.pop()) {
      std::array<std::byte, video::VIDEO_HEADER_LEN> head;
      std::memcpy(head.data(), rec->data(), head.size());
      auto [h, len] = video::decode_video_header(head);
      const auto t0 = std::chrono::steady_clock::now();
      auto pic = dec->decode_tagged(std::span(rec->data() + head.size(), len), h.ts_us);
      decode_total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!pic || !*pic) continue;
      if (!presenter.present_frame(**pic)) continue;
      latency.push_back((platform::sim::video_clock_us() - (*pic)->timestamp) / 1000.0);
    }
  });
  sender.join();
  viewer.join();
  capture.stop_capture();
  r.latency_ms = percentiles(latency);
  r.presented = latency.size();
  r.dropped = FRAMES - latency.size();
  r.encode_ms = encoded ? encode_total / encoded : 0;
  r.decode_ms = latency.empty() ? 0 : decode_total / latency.size();
  for (std::size_t i = 1; i < deliveries.size(); ++i)
    r.delivery_intervals_ms.push_back((deliveries[i] - deliveries[i - 1]) / 1000.0);
  return r;
}

double raw_encode_ms(std::uint32_t threads) {
  auto enc = make_encoder(threads);
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> bufs;
  for (int i = 0; i < 4; ++i) bufs.push_back(std::make_shared<std::vector<std::uint8_t>>(std::size_t{W} * 4 * H));
  double total = 0;
  for (std::uint32_t n = 0; n < FRAMES; ++n) {
    auto& b = bufs[n % 4];
    video::draw_pattern(*b, W, H, W * 4, {n, n * 16'667ull});
    VideoFrame f;
    f.data = platform::BgraBuffer(b);
    f.stride = W * 4, f.width = W, f.height = H, f.timestamp = n * 16'667ull;
    const auto t0 = std::chrono::steady_clock::now();
    (void)enc->encode_frame(f, n == 0);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / FRAMES;
}

double conversion_ms() {
  auto src = video::pattern_frame(W, H, {1, 1});
  std::vector<std::uint8_t> y(W * H), uv(W * H / 2);
  SwsContext* sws = sws_getContext(W, H, AV_PIX_FMT_BGRA, W, H, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  const std::uint8_t* in[4] = {src.data()};
  const int in_stride[4] = {static_cast<int>(W * 4)};
  std::uint8_t* out[4] = {y.data(), uv.data()};
  const int out_stride[4] = {static_cast<int>(W), static_cast<int>(W)};
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int n = 60;
  for (int i = 0; i < n; ++i) sws_scale(sws, in, in_stride, 0, H, out, out_stride);
  sws_freeContext(sws);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace

int main() {
  const std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  const double conv = conversion_ms();
  fmt::print("1080p60 test pattern, {} frames, libx264 zero latency; BGRA->NV12 conversion {:.2f} ms/frame\n",
             FRAMES, conv);
  std::vector<double> intervals;
  // 0 is the product's own choice (all cores up to its cap): slice threads beyond the cores that
  // are really free make every picture wait for the slowest slice.
  for (std::uint32_t threads : {1u, 0u, cores}) {
    const double raw = raw_encode_ms(threads);
    const auto r = pipeline(threads);
    intervals.insert(intervals.end(), r.delivery_intervals_ms.begin(), r.delivery_intervals_ms.end());
    fmt::print(
        "encoder threads {:>7}: latency p50 {:.2f} p95 {:.2f} p99 {:.2f} max {:.2f} ms, presented {} dropped {}\n"
        "                         raw encode {:.2f} ms/frame; in the pipeline encode {:.2f} (conversion share {:.0f}%), "
        "decode {:.2f} ms/frame\n"
        "                         p99 / 16.7 ms target = {:.2f}; p50 latency / raw encode = {:.2f}\n",
        threads ? fmt::format("{}", threads) : fmt::format("auto {}", std::min(cores, video::kSoftwareEncoderThreads)),
        r.latency_ms.p50, r.latency_ms.p95, r.latency_ms.p99, r.latency_ms.max, r.presented, r.dropped, raw,
        r.encode_ms, r.encode_ms > 0 ? 100.0 * conv / r.encode_ms : 0.0, r.decode_ms, r.latency_ms.p99 / 16.7,
        raw > 0 ? r.latency_ms.p50 / raw : 0.0);
  }
  std::vector<double> jitter;
  for (double i : intervals) jitter.push_back(std::abs(i - 1000.0 / FPS));
  const auto j = percentiles(jitter);
  fmt::print("capture deliveries in the pipeline: interval jitter p50 {:.2f} p99 {:.2f} max {:.2f} ms\n", j.p50, j.p99,
             j.max);
  // The pacer alone, polled every millisecond as the capture thread polls, a picture always
  // waiting: the deviation of each delivery from its slot.
  video::FramePacer pacer(FPS);
  std::vector<double> late;
  std::uint64_t first = 0;
  while (late.size() < FRAMES) {
    const std::uint64_t now = platform::sim::video_clock_us();
    if (pacer.due(now)) {
      if (first == 0) first = now;
      const std::uint64_t slot = pacer.next_due_us();
      if (slot != 0) late.push_back((now - slot) / 1000.0);
      pacer.delivered(now);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto p = percentiles(late);
  fmt::print("pacer at {} fps: lateness p50 {:.2f} p99 {:.2f} max {:.2f} ms; p99 / 2 ms target = {:.2f}\n", FPS, p.p50,
             p.p99, p.max, p.p99 / 2.0);
  return 0;
}
