// The reference of the webcam bench: the simulated webcam's pattern at the given size, encoded
// with the camera's memory encoder at its automatic bitrate, decoded with the software decoder
// and converted to NV12 as the laptop's feed does, one picture after the other at the webcam's
// rate, after a first second of warm-up. Prints the time from a picture's capture to its NV12 picture, p50 and p99 in ms.
//
//   cv_camera_codec_bench [width height fps pictures]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "camera/forwarding.hpp"
#include "camera/nv12.hpp"
#include "camera/shm.hpp"
#include "platform-sim/sim_webcam.hpp"
#include "platform-sim/video/sim_video.hpp"

int main(int argc, char** argv) {
  using namespace cv;
  using clock = std::chrono::steady_clock;
  std::uint32_t w = 1280, h = 720, fps = 30, count = 300;
  if (argc == 5) {
    w = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    h = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    fps = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    count = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  }
  platform::sim::SimCodecBackend video(platform::sim::SimVideoOptions{});
  const camera::WebcamWant want{w, h, fps};
  platform::StreamParams params{w, h, fps, camera::camera_bitrate_kbps(0, want), platform::VideoCodec::H264, false};
  auto enc = video.create_memory_encoder(params);
  platform::StreamParams dparams;
  dparams.codec = platform::VideoCodec::H264;
  auto dec = video.create_software_decoder(dparams);
  if (!enc || !dec) {
    fmt::print(stderr, "no codec: {}\n", !enc ? enc.error().display() : dec.error().display());
    return 1;
  }
  std::vector<double> ms;
  std::vector<std::uint8_t> nv12(camera::nv12_size(w, h));
  auto due = clock::now();
  std::uint32_t wrong = 0;
  // The first second warms the encoder up, as the forwarding's first second does.
  const std::uint32_t warmup = fps;
  for (std::uint32_t i = 0; i < count + warmup; ++i) {
    std::this_thread::sleep_until(due);
    due += std::chrono::nanoseconds(1'000'000'000 / fps);
    const auto t0 = clock::now();
    auto buf = std::make_shared<std::vector<std::uint8_t>>();
    platform::sim::draw_webcam_pattern(*buf, w, h, i, 0);
    platform::VideoFrame f;
    f.data = platform::BgraBuffer(buf);
    f.stride = std::uint64_t{w} * 4;
    f.width = w;
    f.height = h;
    auto packets = (*enc)->encode_frame(f, i == 0);
    if (!packets) return fmt::print(stderr, "encode: {}\n", packets.error().display()), 1;
    for (auto& p : *packets) {
      auto pic = (*dec)->decode(p.data);
      if (!pic || !*pic || !(*pic)->bgra()) continue;
      const auto& out = **pic;
      camera::scale_into_nv12(*out.bgra(), out.width, out.height, out.stride, nv12, w, h);
      if (platform::sim::read_webcam_pattern(nv12.data(), w, h, w).frame != i) ++wrong;
      if (i >= warmup) ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    }
  }
  if (ms.empty()) return fmt::print(stderr, "no pictures decoded\n"), 1;
  std::ranges::sort(ms);
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  fmt::print("codec pictures={} p50_ms={:.2f} p99_ms={:.2f} late_or_wrong={}\n", ms.size(), at(0.5), at(0.99), wrong);
  return 0;
}
