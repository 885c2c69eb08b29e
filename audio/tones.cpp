#include "audio/tones.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace cv::audio {

void TestTone::fill(std::span<float> out) {
  const std::size_t pairs = out.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    const float t = static_cast<float>(counter_) / 48000.0f;
    const float edge = std::max(0.0f, std::min(t, 1.0f - t));
    const float gain = std::min(edge, 0.05f) / 0.05f * 0.08f;
    const float s = std::sin(2764.6016f * t) * gain;
    out[2 * i] = s;
    out[2 * i + 1] = s;
    ++counter_;
  }
  if (out.size() % 2 == 1) out[out.size() - 1] = 0;
}

WriterClock WriterClock::system() {
  return WriterClock{[] { return std::chrono::steady_clock::now(); },
                     [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }};
}

void virtual_mic_writer_loop(const std::atomic<bool>& stop, platform::PullSource& source,
                             const std::function<void(std::span<const float>)>& write, const WriterClock& clock) {
  using namespace std::chrono;
  std::vector<float> stereo(960, 0.0f), mono(480, 0.0f);
  auto next = clock.now();
  while (!stop.load()) {
    source.fill(stereo);
    for (std::size_t i = 0; i < 480; ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
    write(mono);
    next += milliseconds(10);
    const auto now = clock.now();
    if (now < next) {
      clock.sleep_until(next);
    } else if (now - next > milliseconds(100)) {
      next = now;  // the missed ticks are given up
    }
  }
}

}  // namespace cv::audio
