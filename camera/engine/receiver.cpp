#include "camera/engine/receiver.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/detached_thread.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "camera/forwarding.hpp"
#include "video/stream.hpp"

namespace cv::camera {
namespace {
namespace pb = corvane::v1;
constexpr const char* kReceiverLog = "corvane_core::engine::camera";

// Records between the task and the decoder thread: the task never waits, the thread blocks.
class RecordQueue {
public:
  enum class Offer { Accepted, Full, Gone };
  Offer offer(video::VideoRecord r) {
    std::lock_guard lk(mu_);
    if (reader_gone_) return Offer::Gone;
    if (q_.size() >= 3) return Offer::Full;
    q_.push_back(std::move(r));
    cv_.notify_one();
    return Offer::Accepted;
  }
  std::optional<video::VideoRecord> take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    auto r = std::move(q_.front());
    q_.pop_front();
    return r;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_one();
  }
  void reader_gone() {
    std::lock_guard lk(mu_);
    reader_gone_ = true;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<video::VideoRecord> q_;
  bool closed_ = false, reader_gone_ = false;
};

void request_keyframe(engine::SessionLink& session, KeyframeRequestGate& gate) {
  if (!gate.allow(std::chrono::steady_clock::now())) return;
  pb::Control m;
  m.mutable_camera_keyframe();
  session.send_control(std::move(m));
}

bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

void camera_decoder_thread(std::shared_ptr<RecordQueue> queue, std::shared_ptr<platform::VirtualCamera> vcam,
                           std::shared_ptr<platform::VideoBackend> video, std::shared_ptr<engine::SessionLink> session,
                           std::shared_ptr<CameraReceiveStats> stats) {
  name_this_thread("camera-decoder");
  std::unique_ptr<platform::VideoDecoder> decoder;
  KeyframeWait wait;
  KeyframeRequestGate gate;
  std::uint32_t errors = 0;
  while (auto rec = queue->take()) {
    const bool key = rec->header.keyframe();
    if (!wait.admits(key)) {
      request_keyframe(*session, gate);
      continue;
    }
    if (!decoder) {
      platform::StreamParams params;
      params.codec = platform::VideoCodec::H264;
      auto d = video ? video->create_software_decoder(params)
                     : std::unexpected(platform::PlatformError::unsupported("video decoding"));
      if (!d) {
        CV_LOG_WARN(kReceiverLog, "no decoder for the partner's webcam: " + d.error().display());
        break;
      }
      decoder = std::move(*d);
      CV_LOG_INFO(kReceiverLog, "camera decoder open", "decoder", decoder->decoder_name());
    }
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(rec->payload.data()), rec->payload.size());
    auto out = decoder->decode_tagged(bytes, rec->header.ts_us);
    if (!out) {
      ++errors;
      if (power_of_two(errors))
        CV_LOG_WARN(kReceiverLog, "decoding the partner's webcam failed: " + out.error().display(), "errors", errors);
      request_keyframe(*session, gate);
      wait.decoded(key, KeyframeWait::Outcome::Error);
      continue;
    }
    if (!*out) {
      // A decoder with output delay gives the keyframe's picture later: the wait still ends.
      wait.decoded(key, KeyframeWait::Outcome::NoPictureYet);
      continue;
    }
    errors = 0;
    const auto& pic = **out;
    if (vcam) vcam->push_frame(pic);
    const auto before = stats->pictures.fetch_add(1);
    stats->last_picture_ms = camera_clock_ms();
    stats->size = static_cast<std::uint64_t>(pic.width) << 32 | pic.height;
    if (before == 0) CV_LOG_INFO(kReceiverLog, "first webcam picture in the virtual camera", "w", pic.width, "h", pic.height);
    wait.decoded(key, KeyframeWait::Outcome::Picture);
  }
  queue->reader_gone();
}

}  // namespace

std::uint64_t camera_clock_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

asio::awaitable<void> camera_stream_receive_task(UnboundedMpsc<net::RecvStream>::Receiver streams,
                                                 std::shared_ptr<platform::VirtualCamera> vcam,
                                                 std::shared_ptr<platform::VideoBackend> video,
                                                 std::shared_ptr<engine::SessionLink> session,
                                                 std::shared_ptr<CameraReceiveStats> stats) {
  while (auto stream = co_await streams.recv()) {
    CV_LOG_INFO(kReceiverLog, "webcam pictures from the partner arrive");
    auto queue = std::make_shared<RecordQueue>();
    try {
      // It ends once the queue is closed and drained.
      start_detached_thread([=] { camera_decoder_thread(queue, vcam, video, session, stats); });
    } catch (const std::system_error& e) {
      CV_LOG_WARN(kReceiverLog, std::string("camera decoder thread: ") + e.what());
      CV_LOG_INFO(kReceiverLog, "webcam stream from the partner ended");
      continue;
    }
    StreamSkip skip;
    auto ask_keyframe = [&] {
      pb::Control m;
      m.mutable_camera_keyframe();
      session->send_control(std::move(m));
    };
    for (;;) {
      auto rec = co_await video::read_video_payload(*stream);
      if (!rec) break;
      if (!skip.admits(rec->header.keyframe())) {
        if (skip.dropped(std::chrono::steady_clock::now())) ask_keyframe();
        continue;
      }
      const auto offered = queue->offer(std::move(*rec));
      if (offered == RecordQueue::Offer::Gone) break;
      if (skip.offered(offered == RecordQueue::Offer::Accepted, std::chrono::steady_clock::now())) ask_keyframe();
    }
    queue->close();
    CV_LOG_INFO(kReceiverLog, "webcam stream from the partner ended");
  }
}

}  // namespace cv::camera
