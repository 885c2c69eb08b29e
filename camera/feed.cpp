#include "camera/feed.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "camera/log_drain.hpp"
#include "camera/nv12.hpp"

namespace cv::camera {

namespace {
constexpr std::string_view kTarget = "corvane_platform_windows::camera::virtual_cam";

std::string_view state_name(std::uint32_t s) { return picture_state_name(picture_state_from(s)); }
}  // namespace

struct WriterStop {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

std::pair<std::uint32_t, std::uint32_t> feed_target_size(std::uint32_t picture_w, std::uint32_t picture_h,
                                                         bool consumer_present, std::uint32_t wanted_w,
                                                         std::uint32_t wanted_h) {
  std::uint32_t w = picture_w, h = picture_h;
  if (consumer_present && wanted_w != 0 && wanted_h != 0) {
    w = wanted_w;
    h = wanted_h;
  }
  w = std::min(w, kMaxWidth) & ~1u;
  h = std::min(h, kMaxHeight) & ~1u;
  if (w == 0 || h == 0) return {0, 0};
  return {w, h};
}

std::shared_ptr<VirtualCameraFeed> VirtualCameraFeed::create(Options options) {
  std::shared_ptr<VirtualCameraFeed> feed(new VirtualCameraFeed(std::move(options)));
  feed->self_ = feed;
  return feed;
}

VirtualCameraFeed::VirtualCameraFeed(Options options)
    : opt_(std::move(options)), stop_(std::make_shared<WriterStop>()) {}

VirtualCameraFeed::~VirtualCameraFeed() {
  {
    std::lock_guard lk(stop_->mu);
    stop_->stop = true;
  }
  stop_->cv.notify_all();
  if (writer_.joinable()) {
    // The writer itself may hold the last reference for a moment; it then ends on its own.
    if (writer_.get_id() == std::this_thread::get_id())
      writer_.detach();
    else
      writer_.join();
  }
}

void VirtualCameraFeed::start_writer() {
  std::call_once(writer_once_, [this] {
    try {
      writer_ = std::thread(writer_main, self_, stop_);
    } catch (const std::system_error&) {
      // Without the thread the state and pictures still reach the section.
    }
  });
}

void VirtualCameraFeed::writer_main(std::weak_ptr<VirtualCameraFeed> weak, std::shared_ptr<WriterStop> stop) {
  name_this_thread("vcam-writer");
  while (true) {
    std::chrono::milliseconds pass{250};
    {
      auto feed = weak.lock();
      if (!feed) return;
      feed->writer_pass();
      pass = feed->opt_.pass;
    }
    std::unique_lock lk(stop->mu);
    if (stop->cv.wait_for(lk, pass, [&] { return stop->stop; })) return;
  }
}

void VirtualCameraFeed::open_section_locked() {
  {
    std::lock_guard lk(attempt_mu_);
    const auto now = Clock::now();
    if (last_attempt_ && now - *last_attempt_ < opt_.open_retry) return;
    last_attempt_ = now;
  }
  auto s = opt_.open();
  if (!s) {
    CV_LOG_DEBUG(kTarget, "virtual camera: shared memory not available yet: " + s.error().message);
    return;
  }
  CV_LOG_INFO(kTarget, "virtual camera: shared memory open");
  section_.reset();
  section_.emplace(std::move(*s));
}

void VirtualCameraFeed::set_state(platform::PictureState s) {
  start_writer();
  const auto v = static_cast<std::uint32_t>(s);
  if (state_.exchange(v) == v) return;
  CV_LOG_INFO(kTarget, "virtual camera feed", "state", std::string(state_name(v)));
  std::lock_guard lk(section_mu_);
  if (!section_) open_section_locked();
  if (section_) {
    section_->shm().store32(offset::picture_state, v);
    section_->shm().set_producer_heartbeat(tick_ms());
  }
}

void VirtualCameraFeed::push_frame(const platform::VideoFrame& frame) {
  start_writer();
  const auto* bgra = frame.bgra();
  if (!bgra) return;
  state_.store(static_cast<std::uint32_t>(platform::PictureState::Streaming));
  std::lock_guard lk(section_mu_);
  if (!section_) open_section_locked();
  if (!section_) return;
  auto& shm = section_->shm();
  const std::uint64_t now = tick_ms();
  const bool present = shm.consumer_present(now);
  const auto [w, h] = feed_target_size(frame.width, frame.height, present, shm.load32(offset::wanted_width),
                                       shm.load32(offset::wanted_height));
  if (w == 0) return;
  shm.set_picture_state(PictureState::Streaming);
  auto slot = shm.begin_picture();
  const std::size_t len = static_cast<std::size_t>(nv12_size(w, h));
  scale_into_nv12(*bgra, frame.width, frame.height, frame.stride,
                  {reinterpret_cast<std::uint8_t*>(slot.pixels.data()), len}, w, h);
  shm.publish_picture(slot, w, h, frame.timestamp, now);
}

platform::CameraUse VirtualCameraFeed::camera_use() {
  start_writer();
  std::lock_guard lk(use_mu_);
  return last_use_.value_or(platform::CameraUse{});
}

void VirtualCameraFeed::watch_camera_use(platform::Sink<platform::CameraUse> sink) {
  start_writer();
  std::optional<platform::CameraUse> now;
  {
    std::lock_guard lk(use_mu_);
    now = last_use_;
  }
  if (now && !sink(*now)) return;
  std::lock_guard lk(watchers_mu_);
  watchers_.push_back(std::move(sink));
}

void VirtualCameraFeed::writer_pass() {
  const std::uint64_t now = tick_ms();
  platform::CameraUse use;
  {
    std::lock_guard lk(section_mu_);
    if (!section_) open_section_locked();
    if (section_) {
      auto& shm = section_->shm();
      // Read under the lock that set_state writes the section under: read before it, a change
      // made in between was written over with the state before it until the next pass.
      std::uint32_t s = state_.load();
      if (s > 3) s = 0;
      if (s == static_cast<std::uint32_t>(PictureState::Streaming)) {
        shm.store32(offset::picture_state, s);  // while streaming only pictures refresh the heartbeat
      } else {
        shm.store32(offset::picture_state, s);
        shm.set_producer_heartbeat(now);
      }
      {
        std::lock_guard lg(log_mu_);
        const std::uint64_t total = shm.load64(offset::log_total);
        const std::uint64_t from = log_position_ ? *log_position_ : (total > 1024 ? total - 1024 : 0);
        auto drained = drain_camera_log(shm, from);
        log_position_ = drained.next;
        for (const auto& line : split_log_lines(drained.text)) CV_LOG_INFO("vcam", line);
      }
      if (shm.consumer_present(now)) {
        use.in_use = true;
        use.width = shm.load32(offset::wanted_width);
        use.height = shm.load32(offset::wanted_height);
        use.fps = shm.load32(offset::wanted_fps);
      }
    }
  }
  if (use.in_use && opt_.app_name) use.app = opt_.app_name();
  {
    std::lock_guard lk(use_mu_);
    if (last_use_ && *last_use_ == use) return;
    last_use_ = use;
  }
  std::lock_guard lk(watchers_mu_);
  std::erase_if(watchers_, [&](auto& sink) { return !sink(use); });
}

}  // namespace cv::camera
