#pragma once
// The sample pump's portable half: pacing at the negotiated rate, the consumer's report into the
// section, and the choice of the picture for each sample (the newest live picture scaled to the
// negotiated size, the last one again, or the placeholder). The media framework around it lives
// with the virtual camera source; the simulated call program runs the same core.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "camera/shm.hpp"

namespace cv::camera {

// den/num seconds in whole nanoseconds, limited to 5 ms .. 1 s; num and den of 0 count as 1.
std::chrono::nanoseconds frame_interval(std::uint32_t num, std::uint32_t den);
// The interval in 100 ns units, as a sample's duration.
std::int64_t sample_duration_100ns(std::chrono::nanoseconds interval);
// Whole frames a second the consumer reports: num / den, at least 1.
std::uint32_t wanted_fps(std::uint32_t num, std::uint32_t den);

// The time the next sample is due. A pump more than two intervals late starts afresh instead
// of bursting.
class PumpPacer {
public:
  using clock = std::chrono::steady_clock;
  explicit PumpPacer(clock::time_point start) : due_(start) {}
  clock::time_point due() const { return due_; }
  // Called once a sample is taken, with the time then; moves the due time on.
  void advance(clock::time_point now, std::chrono::nanoseconds interval);

private:
  clock::time_point due_;
};

// Writes the consumer fields (size, rate, heartbeat) and reads what the producer shows.
// Without a section the state is Idle and nothing is written.
PictureState report_consumer(CameraShm* shm, std::uint32_t width, std::uint32_t height, std::uint32_t num,
                             std::uint32_t den, std::uint64_t now_ms);

// Chooses and holds the picture of each sample. One per pump run.
class PictureChooser {
public:
  enum class Content { None, IdleLook, WaitingLook };
  struct Choice {
    const std::vector<std::uint8_t>* picture = nullptr;  // width x height NV12
    bool live = false;       // a newly read live picture
    std::optional<PictureState> log_state;  // the state to log when it changed
  };
  // The picture for one sample at width x height in `state`; `shm` may be absent.
  Choice choose(CameraShm* shm, PictureState state, std::uint32_t width, std::uint32_t height);
  // Clears the heartbeat at the pump's end so the producer sees the consumer gone at once.
  static void end(CameraShm* shm);

  Content content() const { return content_; }
  std::uint64_t last_seq() const { return last_seq_; }

private:
  void placeholder(bool waiting, std::uint32_t w, std::uint32_t h);

  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> scratch_;
  std::uint64_t last_seq_ = 0;
  Content content_ = Content::None;
  std::uint32_t drawn_w_ = 0, drawn_h_ = 0;
  bool live_ = false;
  std::optional<PictureState> logged_;
};

}  // namespace cv::camera
