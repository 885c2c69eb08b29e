#pragma once
// Webcam sharing on the engine seam. On the PC (headset sink) it chooses the webcam and tells the
// laptop whether one can be shown; on the laptop (stream source) it keeps what the PC reported.
// Both sides describe the feature for the UI. The webcam list is read on the blocking pool: it
// may take long on some devices and the engine loop must not wait for it.
#include <cstdint>
#include <optional>
#include <string>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/serial_jobs.hpp"
#include "camera/engine/receiver.hpp"
#include "camera/engine/sender.hpp"
#include "camera/forwarding.hpp"
#include "camera/vcam_control.hpp"
#include "engine/api/feature.hpp"
#include "platform/camera_capture.hpp"

namespace cv::camera {

// Texts the user sees.
inline constexpr std::string_view kNoVirtualCamera = "Die virtuelle Kamera ist auf dem Laptop nicht verfügbar (Windows 11 nötig)";
inline constexpr std::string_view kNoWebcam = "Keine Webcam gefunden";
inline constexpr std::string_view kPaused = "Pausiert – der Laptop zeigt ein Platzhalterbild";
inline constexpr std::string_view kPcWebcamFailed = "Webcam am PC: ";
inline constexpr std::string_view kNoPcWebcam = "Am PC ist keine Webcam angeschlossen";

class CameraFeature final : public engine::Feature {
public:
  using Host = engine::FeatureHost;

  ~CameraFeature() override;
  std::string_view name() const override { return "camera"; }
  void capabilities(const Host& h, std::vector<std::string>& out) const override;
  void session_started(Host& h) override;
  void session_ended(Host& h, std::string_view reason) override;
  bool control(Host& h, const corvane::v1::Control& msg) override;
  bool event(Host& h, engine::FeatureEvent& ev) override;
  std::optional<engine::UiReply> ui_request(Host& h, const ui::UiRequest& r) override;
  void settings_applied(Host& h, const config::Config& before) override;
  void tick(Host& h, engine::TickStep step, std::uint64_t tick_count) override;
  void snapshot(const Host& h, ui::AppState& s) const override;

  // For tests.
  const std::optional<std::string>& selected_webcam() const { return selected_webcam_; }
  const std::optional<std::string>& webcam_error() const { return webcam_error_; }
  std::uint32_t webcam_listings() const { return listings_; }
  std::optional<WebcamWant> sender_want() const {
    return webcam_sender_ ? std::optional(webcam_sender_->want) : std::nullopt;
  }
  std::uint64_t sender_generation() const { return sender_generation_; }
  std::optional<Clock::steady::time_point> retry_due() const { return retry_.due(); }
  std::shared_ptr<CameraReceiveStats> receive_stats() const { return receive_stats_; }
  const std::optional<platform::CameraUse>& local_camera_use() const { return local_camera_use_; }
  VirtualCameraSwitch::Value vcam_switch() const { return vcam_switch_.value(); }

  // Reads the webcam list on the blocking pool; the choice and the forwarding decision follow
  // when it arrives on the loop.
  void refresh_webcams(Host& h);
  void update_webcam_forwarding(Host& h);

private:
  struct WebcamsListed;
  static bool is_pc(const Host& h) { return h.config().device.headset_sink; }
  static bool is_laptop(const Host& h) { return !is_pc(h) && h.config().device.stream_source; }
  void webcams_listed(Host& h, WebcamsListed& ev);
  void sender_ended(Host& h, const WebcamSenderEnded& ev);
  bool forwarding_wanted(const Host& h, const WantDecision& d) const;
  void stop_sender();
  // Laptop: the virtual camera's picture state and switch, and the app's use of it.
  bool controls_virtual_camera(const Host& h) const;
  void update_virtual_camera_state(Host& h);
  void switch_virtual_camera(Host& h);
  void camera_use_changed(Host& h, const platform::CameraUse& use);
  void send_camera_in_use(Host& h, const platform::CameraUse& use);

  struct RunningSender {
    std::shared_ptr<SenderFlags> flags;
    WebcamWant want;
    Clock::steady::time_point started;
  };
  struct FpsSample {
    Clock::steady::time_point at;
    std::uint64_t count = 0;
    float rate = 0;
  };

  // PC.
  std::optional<std::string> selected_webcam_;
  // Why the last listing of the webcams failed (Media Foundation missing, say); none after a
  // listing that worked.
  std::optional<std::string> listing_error_;
  std::optional<std::string> webcam_error_;
  std::optional<corvane::v1::CameraInUse> partner_camera_use_;
  std::optional<corvane::v1::CameraRoute> sent_camera_route_;
  std::uint64_t listing_generation_ = 0;
  std::uint32_t listings_ = 0;
  std::optional<RunningSender> webcam_sender_;
  std::uint64_t sender_generation_ = 0;
  std::optional<FpsSample> sender_fps_;
  SenderRetry retry_;
  // Threads of ended or stopped runs, joined once they returned (or when the feature goes).
  std::vector<std::pair<std::shared_ptr<SenderFlags>, std::thread>> threads_;
  // Laptop.
  std::optional<corvane::v1::CameraRoute> partner_camera_route_;
  std::optional<corvane::v1::CameraStatus> partner_camera_status_;
  std::shared_ptr<CameraReceiveStats> receive_stats_;
  std::optional<platform::CameraUse> local_camera_use_;
  bool use_watch_started_ = false;
  VirtualCameraSwitch vcam_switch_;
  PictureStateSent picture_state_sent_;
  std::shared_ptr<SerialJobs> switch_jobs_;
};

}  // namespace cv::camera
