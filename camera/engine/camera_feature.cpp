#include "camera/engine/camera_feature.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "platform/virtual_camera.hpp"

namespace cv::camera {
namespace pb = corvane::v1;
namespace {
constexpr const char* kLog = "corvane_core::engine::camera";

// The app's use of the virtual camera, as the feed reported it.
struct CameraUseChanged final : engine::FeatureEvent {
  platform::CameraUse use;
};

// Moves the feed's use reports onto the engine loop; ends when the feed drops its sender or the
// engine is gone.
asio::awaitable<void> camera_use_pump(UnboundedMpsc<platform::CameraUse>::Receiver uses,
                                      engine::FeatureHost::EventPoster post) {
  while (auto use = co_await uses.recv()) {
    auto ev = std::make_shared<CameraUseChanged>();
    ev->use = std::move(*use);
    if (!post(std::move(ev))) co_return;
  }
}
}  // namespace

// The blocking pool's answer to one listing; only the newest listing counts.
struct CameraFeature::WebcamsListed final : engine::FeatureEvent {
  std::uint64_t generation = 0;
  std::expected<std::vector<platform::CameraDevice>, platform::PlatformError> result;
};

void CameraFeature::capabilities(const Host& h, std::vector<std::string>& out) const {
  if (is_pc(h)) out.emplace_back("camera.source");
  // The laptop offers the sink only where its virtual camera can be registered.
  if (h.config().device.stream_source && h.probe().virtual_camera) out.emplace_back("camera.sink");
}

void CameraFeature::session_started(Host& h) {
  // The route goes out once the webcam list is read, so the laptop never sees a passing
  // "no webcam" while the list is being read.
  if (is_pc(h)) refresh_webcams(h);
  auto vcam = h.platform().virtual_camera;
  if (!is_laptop(h) || !vcam || !h.probe().virtual_camera || !h.partner_has("camera.source")) return;
  auto link = h.shared_session_link();
  if (!link) return;
  auto [tx, rx] = UnboundedMpsc<net::RecvStream>::create();
  link->register_stream_consumer(proto::StreamKind::CameraVideo, std::move(tx));
  receive_stats_ = std::make_shared<CameraReceiveStats>();
  asio::co_spawn(h.executor(),
                 camera_stream_receive_task(std::move(rx), vcam, h.platform().video, link, receive_stats_),
                 asio::detached);
  // The use watch lives as long as the process: set up once, also when it failed.
  if (!use_watch_started_) {
    use_watch_started_ = true;
    auto [use_tx, use_rx] = UnboundedMpsc<platform::CameraUse>::create();
    vcam->watch_camera_use([use_tx](platform::CameraUse u) { return use_tx.send(std::move(u)); });
    asio::co_spawn(h.executor(), camera_use_pump(std::move(use_rx), h.event_poster()), asio::detached);
  }
  // The PC learns at once whether an app already uses the camera.
  local_camera_use_ = vcam->camera_use();
  send_camera_in_use(h, *local_camera_use_);
  update_virtual_camera_state(h);
}

bool CameraFeature::controls_virtual_camera(const Host& h) const {
  return is_laptop(h) && h.platform().virtual_camera && h.probe().virtual_camera;
}

void CameraFeature::send_camera_in_use(Host& h, const platform::CameraUse& use) {
  pb::Control msg;
  auto* u = msg.mutable_camera_in_use();
  u->set_in_use(use.in_use);
  u->set_width(use.width);
  u->set_height(use.height);
  u->set_fps(use.fps);
  u->set_process(use.app.value_or(""));
  h.send_control(std::move(msg));
}

void CameraFeature::camera_use_changed(Host& h, const platform::CameraUse& use) {
  if (local_camera_use_ != use) {
    if (use.in_use)
      CV_LOG_INFO(kLog, "virtual camera in use", "w", use.width, "h", use.height, "fps", use.fps, "app",
                  use.app.value_or(""));
    else
      CV_LOG_INFO(kLog, "virtual camera no longer in use");
  }
  local_camera_use_ = use;
  // Sent also when unchanged: the PC may have missed the last one.
  if (h.has_session() && receive_stats_) send_camera_in_use(h, use);
  update_virtual_camera_state(h);
  h.mark_dirty();
}

void CameraFeature::update_virtual_camera_state(Host& h) {
  if (!controls_virtual_camera(h)) return;
  const bool live = receive_stats_ && pictures_live(receive_stats_->pictures.load(),
                                                    receive_stats_->last_picture_ms.load(), camera_clock_ms());
  std::optional<RouteSeen> route;
  if (partner_camera_route_) route = RouteSeen{partner_camera_route_->enabled(), partner_camera_route_->available()};
  std::optional<StatusSeen> status;
  if (partner_camera_status_)
    status = StatusSeen{partner_camera_status_->streaming(), !partner_camera_status_->error().empty()};
  if (auto next = picture_state_sent_.next(live, placeholder_state(h.has_session(), route, status)))
    h.platform().virtual_camera->set_state(*next);
}

void CameraFeature::switch_virtual_camera(Host& h) {
  if (!controls_virtual_camera(h)) return;
  const bool on_wanted = h.has_session() && partner_camera_route_ && partner_camera_route_->enabled() &&
                         partner_camera_route_->available();
  const auto change = vcam_switch_.decide(on_wanted, h.now());
  if (!change) return;
  // Switching may wait on the system's camera stack: it runs on the blocking pool, one switch
  // after the other. Not retried on failure: the next change of the wanted side tries again.
  if (!switch_jobs_) switch_jobs_ = std::make_shared<SerialJobs>(h.blocking());
  switch_jobs_->post([vcam = h.platform().virtual_camera, on = *change] {
    if (auto r = vcam->set_enabled(on); r)
      CV_LOG_INFO(kLog, "virtual camera switched", "enabled", on);
    else
      CV_LOG_WARN(kLog, "could not switch the virtual camera: " + r.error().display(), "enabled", on);
  });
}

CameraFeature::~CameraFeature() {
  stop_sender();
  for (auto& [flags, t] : threads_) {
    flags->stop = true;
    if (t.joinable()) t.join();
  }
}

void CameraFeature::stop_sender() {
  if (webcam_sender_) webcam_sender_->flags->stop = true;
  webcam_sender_.reset();
  sender_fps_.reset();
}

void CameraFeature::session_ended(Host& h, std::string_view) {
  stop_sender();
  retry_.reset();
  partner_camera_use_.reset();
  sent_camera_route_.reset();
  webcam_error_.reset();
  partner_camera_route_.reset();
  partner_camera_status_.reset();
  receive_stats_.reset();
  // The placeholder goes idle at once; the switch-off follows through the tick.
  if (controls_virtual_camera(h) && picture_state_sent_.sent() != platform::PictureState::Idle) {
    picture_state_sent_.next(false, platform::PictureState::Idle);
    h.platform().virtual_camera->set_state(platform::PictureState::Idle);
  }
  h.mark_dirty();
}

void CameraFeature::refresh_webcams(Host& h) {
  auto capture = h.platform().camera_capture;
  const auto generation = ++listing_generation_;
  auto post = h.event_poster();
  asio::post(h.blocking(), [capture, generation, post] {
    auto ev = std::make_shared<WebcamsListed>();
    ev->generation = generation;
    ev->result = capture ? capture->list_cameras()
                         : std::unexpected(platform::PlatformError::unsupported("webcam capture"));
    post(std::move(ev));
  });
}

void CameraFeature::webcams_listed(Host& h, WebcamsListed& ev) {
  if (ev.generation != listing_generation_) return;  // a newer listing is on its way
  ++listings_;
  const auto& wanted = h.config().camera.input_device;
  selected_webcam_.reset();
  listing_error_.reset();
  if (!ev.result) {
    CV_LOG_WARN(kLog, "listing webcams failed: " + ev.result.error().display());
    listing_error_ = ev.result.error().display();
  } else {
    for (const auto& cam : *ev.result) {
      // A configured webcam that is not connected is not replaced by another one.
      if (wanted.empty() || cam.id == wanted) {
        selected_webcam_ = cam.name;
        break;
      }
    }
  }
  update_webcam_forwarding(h);
}

bool CameraFeature::forwarding_wanted(const Host& h, const WantDecision& d) const {
  const auto& c = h.config().camera;
  return h.partner_has("camera.sink") && c.enabled && !c.mute && selected_webcam_ && d.laptop_uses && !webcam_error_;
}

void CameraFeature::update_webcam_forwarding(Host& h) {
  if (!is_pc(h) || !h.has_session()) return;
  const auto& c = h.config().camera;
  const bool on = h.partner_has("camera.sink") && c.enabled;
  std::optional<PartnerUse> use;
  if (partner_camera_use_) {
    const auto& u = *partner_camera_use_;
    use = PartnerUse{u.in_use(), u.width(), u.height(), u.fps()};
  }
  const auto decision = webcam_want(use);
  if (!forwarding_wanted(h, decision)) {
    if (webcam_sender_) CV_LOG_INFO(kLog, "webcam forwarding stopped");
    stop_sender();
    retry_.reset();
  } else if (!webcam_sender_ || webcam_sender_->want != decision.want) {
    if (webcam_sender_) {
      const auto& w = decision.want;
      CV_LOG_INFO(kLog, "laptop camera app changed the size: restarting the webcam", "want",
                  std::to_string(w.width) + "x" + std::to_string(w.height) + "@" + std::to_string(w.fps));
      stop_sender();
    }
    auto flags = std::make_shared<SenderFlags>();
    const auto kbps = camera_bitrate_kbps(c.bitrate_kbps, decision.want);
    CV_LOG_INFO(kLog, "webcam forwarding starts (an app on the laptop shows the camera)", "w", decision.want.width,
                "h", decision.want.height, "fps", decision.want.fps, "kbps", kbps);
    SenderStart start{h.shared_session_link(),
                      h.platform().camera_capture,
                      h.platform().video,
                      c.input_device.empty() ? std::nullopt : std::optional(c.input_device),
                      h.event_poster(),
                      h.executor(),
                      decision.want,
                      kbps,
                      ++sender_generation_,
                      flags};
    auto thread = start.session ? start_camera_sender(std::move(start))
                                : std::unexpected(std::string("keine Sitzung"));
    if (thread) {
      // Threads of earlier runs that have returned are joined now; the others later.
      std::erase_if(threads_, [](auto& t) {
        if (!t.first->done) return false;
        t.second.join();
        return true;
      });
      threads_.emplace_back(flags, std::move(*thread));
      webcam_sender_ = RunningSender{flags, decision.want, h.now()};
    } else {
      webcam_error_ = "Kamera-Thread: " + thread.error();
    }
  }
  pb::CameraRoute route;
  route.set_enabled(on && !c.mute);
  route.set_available(selected_webcam_.has_value());
  route.set_device(selected_webcam_.value_or(""));
  const bool same = sent_camera_route_ && sent_camera_route_->enabled() == route.enabled() &&
                    sent_camera_route_->available() == route.available() &&
                    sent_camera_route_->device() == route.device();
  if (!same) {
    pb::Control msg;
    *msg.mutable_camera_route() = route;
    h.send_control(std::move(msg));
    sent_camera_route_ = std::move(route);
  }
  h.mark_dirty();
}

void CameraFeature::sender_ended(Host& h, const WebcamSenderEnded& ev) {
  if (ev.generation != sender_generation_) return;  // a run that was already replaced
  const bool was_running = webcam_sender_.has_value();
  stop_sender();
  if (ev.error) {
    CV_LOG_WARN(kLog, "webcam forwarding failed: " + *ev.error);
    if (h.has_session()) {
      pb::Control msg;
      auto* st = msg.mutable_camera_status();
      st->set_streaming(false);
      st->set_error(*ev.error);
      st->set_device(selected_webcam_.value_or(""));
      h.send_control(std::move(msg));
    }
  }
  webcam_error_ = ev.error;
  // A run that ended on its stream while the laptop still wants pictures is tried again
  // after a growing wait, instead of staying off until the laptop's next report.
  if (!ev.error && was_running && h.has_session()) {
    std::optional<PartnerUse> use;
    if (partner_camera_use_) {
      const auto& u = *partner_camera_use_;
      use = PartnerUse{u.in_use(), u.width(), u.height(), u.fps()};
    }
    if (forwarding_wanted(h, webcam_want(use))) {
      if (ev.pictures > 0) retry_.reset();
      retry_.failed(h.now());
    }
  }
  h.mark_dirty();
}

void CameraFeature::tick(Host& h, engine::TickStep step, std::uint64_t) {
  if (step == engine::TickStep::DeviceChecks && is_laptop(h)) {
    update_virtual_camera_state(h);
    switch_virtual_camera(h);
    return;
  }
  if (step != engine::TickStep::StreamWatchdogs || !is_pc(h)) return;
  const auto now = h.now();
  if (retry_.take_due(now)) update_webcam_forwarding(h);
  if (!webcam_sender_) return;
  const auto count = webcam_sender_->flags->pictures.load();
  if (!sender_fps_) {
    sender_fps_ = FpsSample{now, count, 0.0f};
  } else if (now - sender_fps_->at >= std::chrono::seconds(2)) {
    const float secs = std::chrono::duration<float>(now - sender_fps_->at).count();
    sender_fps_ = FpsSample{now, count, static_cast<float>(count - sender_fps_->count) / secs};
    h.mark_dirty();
  }
  if (count == 0 && now - webcam_sender_->started > std::chrono::seconds(15) && !webcam_error_)
    CV_LOG_WARN(kLog, "webcam opened but delivers no pictures");
}

bool CameraFeature::control(Host& h, const pb::Control& msg) {
  switch (msg.msg_case()) {
    case pb::Control::kCameraRoute: {
      if (!is_laptop(h)) return true;  // only the laptop shows the PC's webcam
      const auto& r = msg.camera_route();
      CV_LOG_INFO(kLog, "partner webcam route", "enabled", r.enabled(), "available", r.available(), "device",
                  r.device());
      partner_camera_route_ = r;
      switch_virtual_camera(h);
      update_virtual_camera_state(h);
      h.mark_dirty();
      return true;
    }
    case pb::Control::kCameraInUse: {
      if (!is_pc(h)) return true;  // only the PC forwards its webcam
      const auto& u = msg.camera_in_use();
      const bool was = partner_camera_use_ && partner_camera_use_->in_use();
      partner_camera_use_ = u;
      if (u.in_use() != was) {
        webcam_error_.reset();
        if (u.in_use()) {
          refresh_webcams(h);  // forwarding is decided again once the list is read
          return true;
        }
      }
      update_webcam_forwarding(h);
      return true;
    }
    case pb::Control::kCameraStatus: {
      const auto& s = msg.camera_status();
      if (!s.error().empty()) {
        CV_LOG_WARN(kLog, "partner webcam failed", "device", s.device(), "error", s.error());
      } else {
        CV_LOG_INFO(kLog, "partner webcam streams", "device", s.device(), "w", s.width(), "h", s.height());
      }
      partner_camera_status_ = s;
      update_virtual_camera_state(h);
      h.mark_dirty();
      return true;
    }
    case pb::Control::kCameraKeyframe:
      if (webcam_sender_) webcam_sender_->flags->keyframe = true;
      return true;
    default: return false;
  }
}

bool CameraFeature::event(Host& h, engine::FeatureEvent& ev) {
  if (auto* ended = dynamic_cast<WebcamSenderEnded*>(&ev)) {
    sender_ended(h, *ended);
    return true;
  }
  if (auto* listed = dynamic_cast<WebcamsListed*>(&ev)) {
    webcams_listed(h, *listed);
    return true;
  }
  if (auto* used = dynamic_cast<CameraUseChanged*>(&ev)) {
    camera_use_changed(h, used->use);
    return true;
  }
  return false;
}

std::optional<engine::UiReply> CameraFeature::ui_request(Host& h, const ui::UiRequest& r) {
  if (!std::holds_alternative<ui::req::ListCameras>(r)) return std::nullopt;
  auto capture = h.platform().camera_capture;
  auto tx = h.take_ui_reply();
  auto list = [capture]() -> engine::UiReply {
    auto cams = capture ? capture->list_cameras()
                        : std::unexpected(platform::PlatformError::unsupported("webcam capture"));
    if (!cams) return std::unexpected(cams.error().display());
    auto rows = nlohmann::json::array();
    for (const auto& cam : *cams) rows.push_back({{"id", cam.id}, {"name", cam.name}});
    return nlohmann::json{{"cameras", std::move(rows)}};
  };
  if (!tx) return list();  // outside a request: answered at once
  auto shared_tx = std::make_shared<OneShot<engine::UiReply>::Sender>(std::move(*tx));
  asio::post(h.blocking(), [list, shared_tx] { shared_tx->send(list()); });
  return engine::UiReply(ui::ok_value());  // not sent: the reply was taken
}

void CameraFeature::settings_applied(Host& h, const config::Config&) {
  if (!is_pc(h) || !h.has_session()) return;
  stop_sender();  // a running forwarding restarts with the new webcam, bitrate and switches
  retry_.reset();
  webcam_error_.reset();  // a settings change gives a failed webcam a new try
  refresh_webcams(h);
}

void CameraFeature::snapshot(const Host& h, ui::AppState& s) const {
  const auto& c = h.config().camera;
  auto& d = s.features.camera;
  d = {};
  d.enabled = c.enabled;
  d.muted = c.mute;
  const auto switch_state = c.enabled ? ui::FeatureState::ready : ui::FeatureState::off;
  d.state = switch_state;
  if (is_pc(h)) {
    d.device_name = selected_webcam_;
    if (partner_camera_use_ && partner_camera_use_->in_use() && !partner_camera_use_->process().empty())
      d.app = partner_camera_use_->process();
    if (h.has_session() && !h.partner_has("camera.sink")) {
      d.state = ui::FeatureState::unavailable;
      d.detail = std::string(kNoVirtualCamera);
    } else if (h.has_session() && !selected_webcam_) {
      d.state = ui::FeatureState::unavailable;
      d.detail = listing_error_ ? *listing_error_ : std::string(kNoWebcam);
    } else if (webcam_error_) {
      d.detail = *webcam_error_;
    } else if (webcam_sender_) {
      d.state = ui::FeatureState::live;
      d.detail = d.app ? "Laptop nutzt deine Kamera (" + *d.app + ")" : std::string("Laptop nutzt deine Kamera");
      d.resolution = std::to_string(webcam_sender_->want.width) + "×" + std::to_string(webcam_sender_->want.height);
      if (sender_fps_ && sender_fps_->rate > 0) d.fps = sender_fps_->rate;
    } else if (c.mute && c.enabled) {
      d.detail = std::string(kPaused);
    }
    return;
  }
  if (!is_laptop(h)) return;
  auto* vcam = h.platform().virtual_camera.get();
  if (!vcam || !h.probe().virtual_camera) {
    d.state = ui::FeatureState::unavailable;
    if (vcam) d.detail = vcam->setup_hint();
    return;
  }
  if (partner_camera_route_ && !partner_camera_route_->device().empty()) d.device_name = partner_camera_route_->device();
  const auto pictures = receive_stats_ ? receive_stats_->pictures.load() : 0;
  if (local_camera_use_ && local_camera_use_->in_use) d.app = local_camera_use_->app;
  if (receive_stats_ && pictures_live(pictures, receive_stats_->last_picture_ms.load(), camera_clock_ms())) {
    d.state = ui::FeatureState::live;
    d.detail = "Corvane Kamera zeigt die Webcam des PCs";
    const auto size = receive_stats_->size.load();
    d.resolution = std::to_string(size >> 32) + "×" + std::to_string(size & 0xffffffffu);
  } else if (partner_camera_status_ && !partner_camera_status_->error().empty()) {
    d.detail = std::string(kPcWebcamFailed) + partner_camera_status_->error();
  } else if (h.has_session() && partner_camera_route_ && !partner_camera_route_->available()) {
    d.state = ui::FeatureState::unavailable;
    d.detail = std::string(kNoPcWebcam);
  }
}

}  // namespace cv::camera
