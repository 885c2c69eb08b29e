#include "camera/engine/sender.hpp"

#include <chrono>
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
  auto [pic_tx, pic_rx] = UnboundedMpsc<platform::VideoFrame>::create();
  auto opened = s.camera ? s.camera->open_webcam(s.device, s.want.width, s.want.height, s.want.fps,
                                                 [tx = pic_tx](platform::VideoFrame f) { return tx.send(std::move(f)); })
                         : std::unexpected(platform::PlatformError::unsupported("webcam capture"));
  pic_tx = {};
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
    auto got = pic_rx.try_recv();
    if (!got) {
      if (got.error() == TryRecvError::Closed) return "Die Webcam wurde getrennt";
      if (std::chrono::steady_clock::now() - last_picture > std::chrono::seconds(5)) return "Die Webcam liefert keine Bilder";
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      continue;
    }
    platform::VideoFrame picture = std::move(*got);
    while (auto newer = pic_rx.try_recv()) picture = std::move(*newer);  // only the newest of a backlog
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
