#pragma once
// The laptop's side of the PC's webcam: a task reads the camera streams one after the other and
// hands their records to a "camera-decoder" thread per stream, which gives every decoded picture
// to the virtual camera.
#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "engine/api/session_link.hpp"
#include "platform/video_backend.hpp"
#include "platform/virtual_camera.hpp"

namespace cv::camera {

// Written by the decoder thread, read by the engine; new for every session.
struct CameraReceiveStats {
  std::atomic<std::uint64_t> pictures{0};
  std::atomic<std::uint64_t> last_picture_ms{0};
  std::atomic<std::uint64_t> size{0};  // width << 32 | height
};

// Milliseconds of the steady clock the stats use.
std::uint64_t camera_clock_ms();

asio::awaitable<void> camera_stream_receive_task(UnboundedMpsc<net::RecvStream>::Receiver streams,
                                                 std::shared_ptr<platform::VirtualCamera> vcam,
                                                 std::shared_ptr<platform::VideoBackend> video,
                                                 std::shared_ptr<engine::SessionLink> session,
                                                 std::shared_ptr<CameraReceiveStats> stats);

}  // namespace cv::camera
