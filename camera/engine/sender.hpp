#pragma once
// The PC's "camera-sender" thread: opens the webcam, encodes its newest picture and queues the
// packets for one camera stream of the session, written by a send task on the engine's
// executor. The engine starts one thread per forwarding run and hears of its end as a
// WebcamSenderEnded feature event.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "camera/forwarding.hpp"
#include "engine/api/feature.hpp"
#include "platform/camera_capture.hpp"

namespace cv::camera {

// Shared between the engine, the thread and its send task.
struct SenderFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> keyframe{true};  // the first picture is a keyframe
  std::atomic<std::uint64_t> pictures{0};
  std::atomic<bool> done{false};  // the thread has returned
};

struct WebcamSenderEnded final : engine::FeatureEvent {
  std::optional<std::string> error;
  std::uint64_t generation = 0;
  std::uint64_t pictures = 0;
};

struct SenderStart {
  std::shared_ptr<engine::SessionLink> session;
  std::shared_ptr<platform::CameraCapture> camera;
  std::shared_ptr<platform::VideoBackend> video;
  std::optional<std::string> device;
  engine::FeatureHost::EventPoster post;
  asio::any_io_executor executor;
  WebcamWant want;
  std::uint32_t kbps = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<SenderFlags> flags;
};

// Starts the thread; the error text when it could not be created.
std::expected<std::thread, std::string> start_camera_sender(SenderStart start);

}  // namespace cv::camera
