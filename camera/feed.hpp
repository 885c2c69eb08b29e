#pragma once
// The producer side of the laptop's virtual camera: the picture state and the decoded pictures
// go into the camera section; a "vcam-writer" thread keeps the state and heartbeat fresh every
// 250 ms, copies the virtual camera's log lines into the agent's log and reports who uses the
// camera at what size and rate.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera/section.hpp"
#include "platform/virtual_camera.hpp"

namespace cv::camera {

class VirtualCameraFeed {
public:
  // How the section is opened (an existing one, else created: the one place creation happens)
  // and how the app that uses a webcam now is named (asked only while a consumer is present).
  using Opener = std::function<std::expected<CameraSection, SectionError>()>;
  using AppNamer = std::function<std::optional<std::string>()>;
  using Clock = std::chrono::steady_clock;

  struct Options {
    Opener open;
    AppNamer app_name;
    std::chrono::milliseconds pass{250};
    std::chrono::milliseconds open_retry{2000};
  };
  static std::shared_ptr<VirtualCameraFeed> create(Options options);
  ~VirtualCameraFeed();

  void set_state(platform::PictureState s);
  void push_frame(const platform::VideoFrame& frame);
  platform::CameraUse camera_use();
  void watch_camera_use(platform::Sink<platform::CameraUse> sink);

private:
  explicit VirtualCameraFeed(Options options);
  void start_writer();
  static void writer_main(std::weak_ptr<VirtualCameraFeed> weak, std::shared_ptr<struct WriterStop> stop);
  void writer_pass();
  // Caller holds section_mu_.
  void open_section_locked();

  Options opt_;
  std::weak_ptr<VirtualCameraFeed> self_;
  std::once_flag writer_once_;
  std::thread writer_;
  std::shared_ptr<struct WriterStop> stop_;

  std::mutex watchers_mu_;
  std::vector<platform::Sink<platform::CameraUse>> watchers_;
  std::mutex use_mu_;
  std::optional<platform::CameraUse> last_use_;
  std::mutex section_mu_;
  std::optional<CameraSection> section_;
  std::mutex attempt_mu_;
  std::optional<Clock::time_point> last_attempt_;
  std::mutex log_mu_;
  std::optional<std::uint64_t> log_position_;
  std::atomic<std::uint32_t> state_{0};
};

// The picture's size in the section: the consumer's wish while it is present, else the
// picture's own, capped at 1920 x 1080 and rounded down to even; {0, 0} when nothing fits.
std::pair<std::uint32_t, std::uint32_t> feed_target_size(std::uint32_t picture_w, std::uint32_t picture_h,
                                                         bool consumer_present, std::uint32_t wanted_w,
                                                         std::uint32_t wanted_h);

}  // namespace cv::camera
