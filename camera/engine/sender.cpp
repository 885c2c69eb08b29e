#include "camera/engine/sender.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "video/stream.hpp"

namespace cv::camera {
namespace {
namespace pb = corvane::v1;
constexpr const char* kSenderLog = "corvane_core::engine::camera";
constexpr std::size_t kQueueCapacity = 4;
constexpr std::uint8_t kH264 = 1;

struct EncodedCameraPicture {
  video::VideoFrameHeader header;
  std::vector<std::uint8_t> payload;
};

// The packets between the thread and its send task: at most four wait, the thread never blocks.
struct PacketQueue {
  using Channel = UnboundedMpsc<EncodedCameraPicture>;
  std::atomic<std::size_t> waiting{0};
};

// The webcam's pictures for the thread. Only the newest is kept, and it wakes the thread as it
// arrives: polling for it would add up to a poll interval to every picture's delay.
class NewestPicture {
public:
  // False once the thread no longer takes pictures, which ends the reader.
  bool put(platform::VideoFrame f) {
    std::lock_guard lk(mu_);
    if (taker_gone_) return false;
    newest_ = std::move(f);
    cv_.notify_one();
    return true;
  }
  // The reader dropped its end: a picture still held is taken, then Closed.
  void reader_ended() {
    std::lock_guard lk(mu_);
    reader_ended_ = true;
    cv_.notify_one();
  }
  void taker_gone() {
    std::lock_guard lk(mu_);
    taker_gone_ = true;
    newest_.reset();
  }
  // The newest picture, waiting up to `limit` for one.
  std::expected<platform::VideoFrame, TryRecvError> take(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return newest_.has_value() || reader_ended_; });
    if (!newest_) return std::unexpected(reader_ended_ ? TryRecvError::Closed : TryRecvError::Empty);
    auto f = std::move(*newest_);
    newest_.reset();
    return f;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<platform::VideoFrame> newest_;
  bool reader_ended_ = false, taker_gone_ = false;
};

// Held by every copy of the reader's sink; the last one to go tells the thread.
struct ReaderEnd {
  std::shared_ptr<NewestPicture> box;
  ~ReaderEnd() { box->reader_ended(); }
};

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

asio::awaitable<void> camera_stream_send_task(std::shared_ptr<engine::SessionLink> session,
                                              std::shared_ptr<PacketQueue> queue,
                                              PacketQueue::Channel::Receiver rx, std::shared_ptr<SenderFlags> flags) {
  auto stream = co_await session->open_uni_stream(proto::StreamKind::CameraVideo);
  if (!stream) {
    flags->stop = true;
    co_return;
  }
  while (auto picture = co_await rx.recv()) {
    queue->waiting.fetch_sub(1);
    auto w = co_await video::write_video_payload(*stream, picture->header, std::as_bytes(std::span(picture->payload)));
    if (!w) {
      flags->stop = true;
      co_return;
    }
  }
  (void)stream->finish();
}

std::optional<std::string> run(SenderStart& s) {
  auto pictures = std::make_shared<NewestPicture>();
  struct TakerGone {
    std::shared_ptr<NewestPicture> box;
    ~TakerGone() { box->taker_gone(); }
  } taker_gone{pictures};
  auto opened =
      s.camera ? s.camera->open_webcam(s.device, s.want.width, s.want.height, s.want.fps,
                                       [end = std::make_shared<ReaderEnd>(pictures)](platform::VideoFrame f) {
                                         return end->box->put(std::move(f));
                                       })
               : std::unexpected(platform::PlatformError::unsupported("webcam capture"));
  if (!opened) return "Webcam konnte nicht geöffnet werden: " + opened.error().display();
  platform::StreamParams params{s.want.width, s.want.height, s.want.fps, s.kbps, platform::VideoCodec::H264, false};
  auto encoder = s.video ? s.video->create_memory_encoder(params)
                         : std::unexpected(platform::PlatformError::unsupported("video encoding"));
  if (!encoder) return "Kein Video-Encoder für die Kamera: " + encoder.error().display();

  auto queue = std::make_shared<PacketQueue>();
  auto [tx, rx] = PacketQueue::Channel::create();
  asio::co_spawn(s.executor, camera_stream_send_task(s.session, queue, std::move(rx), s.flags), asio::detached);

  auto& flags = *s.flags;
  auto last_picture = std::chrono::steady_clock::now();
  std::uint32_t seq = 0;
  bool skip_to_keyframe = false, first_done = false;
  const auto size = video::VideoFrameHeader::make_picture_size(s.want.width, s.want.height);
  for (;;) {
    if (flags.stop) return std::nullopt;
    // A picture wakes the wait at once; the limit only bounds how late stop and the
    // five-second silence are noticed.
    auto got = pictures->take(std::chrono::milliseconds(3));
    if (!got) {
      if (got.error() == TryRecvError::Closed) return "Die Webcam wurde getrennt";
      if (std::chrono::steady_clock::now() - last_picture > std::chrono::seconds(5)) return "Die Webcam liefert keine Bilder";
      continue;
    }
    platform::VideoFrame picture = std::move(*got);  // the newest: older ones were replaced
    last_picture = std::chrono::steady_clock::now();
    auto packets = (*encoder)->encode_frame(picture, flags.keyframe.exchange(false));
    if (!packets) return "Kamera-Encoder: " + packets.error().display();
    for (auto& p : *packets) {
      if (skip_to_keyframe && !p.keyframe) continue;
      EncodedCameraPicture rec;
      rec.header.seq = seq++;
      rec.header.flags = video::VideoFrameHeader::make_flags(kH264, p.keyframe, false);
      rec.header.picture_size = size;
      rec.header.ts_us = now_us();
      rec.payload = std::move(p.data);
      if (queue->waiting.load() >= kQueueCapacity) {
        flags.keyframe = true;
        skip_to_keyframe = true;
      } else {
        queue->waiting.fetch_add(1);
        if (!tx.send(std::move(rec))) return std::nullopt;  // the send task ended
        flags.pictures.fetch_add(1);
        skip_to_keyframe = false;
      }
      if (!first_done) {
        first_done = true;
        CV_LOG_INFO(kSenderLog, "webcam: first picture encoded", "encoder", (*encoder)->frame_path_description());
        pb::Control status;
        status.mutable_camera_status()->set_streaming(true);
        status.mutable_camera_status()->set_width(s.want.width);
        status.mutable_camera_status()->set_height(s.want.height);
        s.session->send_control(std::move(status));
      }
    }
  }
}

}  // namespace

std::expected<std::thread, std::string> start_camera_sender(SenderStart start) {
  try {
    return std::thread([s = std::move(start)]() mutable {
      name_this_thread("camera-sender");
      auto ev = std::make_shared<WebcamSenderEnded>();
      ev->error = run(s);
      ev->generation = s.generation;
      ev->pictures = s.flags->pictures.load();
      s.flags->done = true;
      s.post(std::move(ev));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace cv::camera
