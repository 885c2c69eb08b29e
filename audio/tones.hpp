#pragma once
// Small sound producers: the test tone (one second of 440 Hz with soft edges) and the writer
// thread's body that feeds the virtual microphone every 10 ms on an absolute schedule.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "platform/audio.hpp"

namespace cv::audio {

class TestTone final : public platform::PullSource {
public:
  void fill(std::span<float> out) override;

private:
  std::uint64_t counter_ = 0;
};

// The writer's time: where it is, and how it waits until an instant.
struct WriterClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
  static WriterClock system();
};

// Pulls 10 ms from `source` per tick, folds it to mono and hands it to `write` until `stop`.
void virtual_mic_writer_loop(const std::atomic<bool>& stop, platform::PullSource& source,
                             const std::function<void(std::span<const float>)>& write, const WriterClock& clock);

}  // namespace cv::audio
