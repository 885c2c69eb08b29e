#include "camera/pump.hpp"

#include <algorithm>

#include "camera/nv12.hpp"

namespace cv::camera {

std::chrono::nanoseconds frame_interval(std::uint32_t num, std::uint32_t den) {
  const std::uint64_t n = std::max<std::uint32_t>(num, 1), d = std::max<std::uint32_t>(den, 1);
  const std::uint64_t secs = d / n;
  const std::uint64_t frac = (d * 1'000'000'000ull / n) % 1'000'000'000ull;
  std::uint64_t ns = secs * 1'000'000'000ull + frac;
  ns = std::clamp<std::uint64_t>(ns, 5'000'000ull, 1'000'000'000ull);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::int64_t sample_duration_100ns(std::chrono::nanoseconds interval) { return interval.count() / 100; }

std::uint32_t wanted_fps(std::uint32_t num, std::uint32_t den) {
  return std::max<std::uint32_t>(num / std::max<std::uint32_t>(den, 1), 1);
}

void PumpPacer::advance(clock::time_point now, std::chrono::nanoseconds interval) {
  if (now > due_ + 2 * interval)
    due_ = now + interval;
  else
    due_ += interval;
}

PictureState report_consumer(CameraShm* shm, std::uint32_t width, std::uint32_t height, std::uint32_t num,
                             std::uint32_t den, std::uint64_t now_ms) {
  if (!shm) return PictureState::Idle;
  shm->write_consumer(width, height, wanted_fps(num, den), now_ms);
  return shm->producer_state(now_ms);
}

void PictureChooser::placeholder(bool waiting, std::uint32_t w, std::uint32_t h) {
  live_ = false;
  const Content want = waiting ? Content::WaitingLook : Content::IdleLook;
  if (content_ != want || drawn_w_ != w || drawn_h_ != h) {
    draw_placeholder(frame_, w, h, waiting);
    content_ = want;
    drawn_w_ = w;
    drawn_h_ = h;
  }
}

PictureChooser::Choice PictureChooser::choose(CameraShm* shm, PictureState state, std::uint32_t width,
                                              std::uint32_t height) {
  Choice out;
  const std::size_t len = static_cast<std::size_t>(std::uint64_t{width} * height * 3 / 2);
  if (frame_.size() != len) {
    frame_.resize(len);
    content_ = Content::None;
  }
  if (state == PictureState::Streaming && shm) {
    if (auto info = shm->read_newest_frame(last_seq_, scratch_)) {
      last_seq_ = info->seq;
      scale_nv12(scratch_, info->width, info->height, frame_, width, height);
      content_ = Content::None;
      live_ = true;
      out.live = true;
      shm->count_delivered();
    } else {
      shm->count_placeholder();
      if (!(live_ && content_ == Content::None)) placeholder(false, width, height);
    }
  } else {
    if (shm) shm->count_placeholder();
    placeholder(shm && state == PictureState::Waiting, width, height);
  }
  if (logged_ != state) {
    logged_ = state;
    out.log_state = state;
  }
  out.picture = &frame_;
  return out;
}

void PictureChooser::end(CameraShm* shm) {
  if (shm) shm->clear_consumer_heartbeat();
}

}  // namespace cv::camera
