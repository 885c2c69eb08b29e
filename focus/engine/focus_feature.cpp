#include "focus/engine/focus_feature.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/display_control.hpp"
#include "platform/power.hpp"
#include "proto/streams.hpp"

namespace cv::focus {

namespace {
namespace pb = corvane::v1;
constexpr std::string_view kLog = "engine::focus";

constexpr std::string_view kNoSource = "Dieses Gerät ist keine Stream-Quelle.";
constexpr std::string_view kRestoreRetry =
    "Der Laptop stellt seine Bildschirmanordnung noch wieder her. Bitte gleich noch einmal versuchen (ist er "
    "gesperrt, zuerst entsperren).";
constexpr std::string_view kRestoreFailed =
    "Der Laptop konnte seine Bildschirmanordnung nicht wiederherstellen (ist er gesperrt? Bitte entsperren).";

struct SourceReady {
  std::unique_ptr<platform::VideoCapture> capture;
  std::unique_ptr<platform::VideoEncoder> encoder;
  std::string adapter;
  platform::StreamParams params;
  std::uint32_t screen_id = 0;
};

struct OpenedViewer {
  std::unique_ptr<platform::VideoPresenter> presenter;
  std::unique_ptr<platform::VideoDecoder> decoder;
};

platform::ViewerPlacement placement_of(const PlannedStart& p) { return p.placement; }

bool is_pc(const engine::FeatureHost& h) { return h.config().device.input_source; }
bool is_laptop(const engine::FeatureHost& h) { return h.config().device.stream_source; }

bool has_cap(const pb::Hello& hello, std::string_view name) {
  for (const auto& c : hello.caps()) {
    if (c.name() == name) return true;
  }
  return false;
}

platform::CodecReport encoder_side(const pb::Hello* hello) {
  platform::CodecReport r;
  if (!hello || !hello->has_video()) return r;
  const auto& v = hello->video();
  for (auto c : v.encode()) {
    if (auto codec = platform::codec_from_wire(static_cast<std::uint32_t>(c))) r.codecs.push_back(*codec);
  }
  r.yuv444 = v.encode_yuv444();
  r.max_width = v.max_width();
  r.max_height = v.max_height();
  r.max_fps = v.max_fps();
  r.name = v.encoder_name();
  return r;
}

}  // namespace

struct SourcePrepared final : engine::FeatureEvent {
  std::uint64_t generation = 0;
  std::shared_ptr<display::FocusDisplaySession> session;
  std::expected<SourceReady, std::string> result = std::unexpected(std::string());
};

struct ViewerOpened final : engine::FeatureEvent {
  std::uint64_t generation = 0;
  std::expected<OpenedViewer, std::string> result = std::unexpected(std::string());
  platform::StreamParams params;
  std::string encoder;
  std::uint32_t screen = 0;
};

struct DisplayRestoreDone final : engine::FeatureEvent {
  std::shared_ptr<display::FocusDisplaySession> session;
  std::optional<std::string> error;
};

FocusFeature::~FocusFeature() = default;

void FocusFeature::capabilities(const Host& h, std::vector<std::string>& out) const {
  const auto& d = h.config().device;
  if (d.input_source && !h.probe().decoder.codecs.empty()) out.emplace_back("focus.viewer");
  if (d.stream_source) {
    out.emplace_back("focus.source");
    if (h.probe().virtual_display) out.emplace_back("focus.vdisplay");
  }
}

void FocusFeature::start(Host& h) {
  clock_.clock = &h.clock();
  clock_.base = h.now();
  clock_.base_us = h.process_time_us();
}

std::optional<std::string> FocusFeature::unavailable_reason(const Host& h) const {
  if (!is_pc(h)) return std::nullopt;
  if (h.probe().decoder.codecs.empty()) return std::string("Dieser PC kann kein Video per Hardware decodieren.");
  const auto* hello = h.partner_hello();
  if (!hello) return std::nullopt;
  if (!has_cap(*hello, "focus.source")) return std::string("Das Partnergerät unterstützt den Fokusmodus nicht.");
  if (!hello->has_video() || hello->video().encode().empty())
    return std::string("Der Laptop hat keinen Hardware-Video-Encoder (NVENC, Quick Sync oder AMF).");
  if (!has_cap(*hello, "focus.vdisplay"))
    return std::string("Der virtuelle Monitor-Treiber ist auf dem Laptop nicht installiert.");
  return std::nullopt;
}

void FocusFeature::osd(Host& h, std::string text) { h.push_ui_event(ui::ev::Osd{ui::OsdIcon::monitor, std::move(text)}); }

// ---- PC: planning ------------------------------------------------------------------------

engine::UiReply FocusFeature::plan_focus_start(Host& h, std::string mode) {
  if (mode == "cycle") {
    if (phase_ != FocusPhase::Off) {
      mode = "off";
    } else {
      mode = h.config().focus.mode;
      for (auto at = mode.find("window"); at != std::string::npos; at = mode.find("window", at + 4)) mode.replace(at, 6, "full");
    }
  }
  if (mode == "off") {
    stop_focus_with_notice(h, true);
    return ui::ok_value();
  }
  if (mode != "full" && mode != "window" && mode != "split") return std::unexpected(std::string("Unbekannter Modus"));
  if (phase_ != FocusPhase::Off) stop_focus(h, false);
  // A start refused before it was tried leaves the configured mode as it was.
  if (!is_pc(h)) return std::unexpected(std::string("Der Fokusmodus wird am PC mit Maus und Tastatur gestartet."));
  if (!h.has_session()) return std::unexpected(std::string("Nicht verbunden"));
  if (auto why = unavailable_reason(h)) return std::unexpected(*why);
  h.edit_config().focus.mode = mode;

  PlanInputs in;
  in.mode = mode;
  in.focus = h.config().focus;
  in.screens = h.local_screens();
  const auto& screens = h.platform().screens;
  if (screens) in.cursor = screens->cursor_pos();
  if (auto idx = choose_monitor(in.screens, in.focus.target_monitor, in.cursor); idx && screens) {
    in.work_area = screens->monitor_rect(in.screens[*idx]);
  }
  in.encoder = encoder_side(h.partner_hello());
  if (h.platform().video) in.decoder = h.platform().video->decoder_capabilities();
  auto plan = plan_start(in);
  if (!plan) return std::unexpected(plan.error());
  if (plan->split_note) CV_LOG_INFO(kLog, "focus split plan", "plan", *plan->split_note);
  for (const auto& w : plan->warnings) CV_LOG_INFO(kLog, fmt::format("focus negotiation: {}", w));

  pb::Control c;
  auto* s = c.mutable_focus_start();
  s->set_width(plan->params.width);
  s->set_height(plan->params.height);
  s->set_fps(plan->params.fps);
  s->set_codec(static_cast<pb::Codec>(plan->params.codec));
  s->set_bitrate_kbps(plan->params.bitrate_kbps);
  s->set_yuv444(plan->params.yuv444);
  s->set_layout(static_cast<pb::FocusLayout>(plan->layout));
  s->set_disable_internal_display(h.config().focus.disable_internal_display);
  s->set_scale_percent(plan->scale_percent);
  s->set_start_id(++start_id_);
  h.send_control(std::move(c));

  phase_ = FocusPhase::Preparing;
  label_ = mode;
  start_deadline_ = h.now() + std::chrono::seconds(25);
  stream_[0] = plan->params.width;
  stream_[1] = plan->params.height;
  stream_[2] = plan->params.fps;
  stream_[3] = plan->params.bitrate_kbps;
  codec_name_ = std::string(platform::codec_ffmpeg_name(plan->params.codec));
  pending_ = Pending{placement_of(*plan), plan->params, start_id_};
  osd(h, "Fokusmodus startet \u2026");
  h.mark_dirty();
  return ui::ok_value();
}

// ---- laptop: start -----------------------------------------------------------------------

void FocusFeature::send_failed(Host& h, const std::string& reason, bool restart, std::uint64_t start_id) {
  if (!h.has_session()) return;
  pb::Control c;
  c.mutable_focus_failed()->set_reason(reason);
  c.mutable_focus_failed()->set_restart(restart);
  c.mutable_focus_failed()->set_start_id(start_id);
  h.send_control(std::move(c));
}

void FocusFeature::on_focus_start(Host& h, const pb::FocusStart& start) {
  if (!h.has_session()) return;
  if (!is_laptop(h)) {
    send_failed(h, std::string(kNoSource), false, start.start_id());
    return;
  }
  if (phase_ != FocusPhase::Off) stop_focus(h, false);
  if (display_restoring_ && !display_restore_retry_) {
    deferred_start_ = start;  // carried out once the layout is back
    return;
  }
  if (display_restore_retry_) {
    if (!display_restoring_) spawn_display_restore(h, display_restore_retry_);
    send_failed(h, std::string(kRestoreRetry), false, start.start_id());
    return;
  }
  StartRequest req{start.width(),  start.height(), start.fps(),    start.bitrate_kbps(),
                   static_cast<std::uint32_t>(start.codec()), start.yuv444(), static_cast<std::uint32_t>(start.layout()),
                   start.disable_internal_display(), start.scale_percent()};
  if (auto refusal = check_start(req)) {
    send_failed(h, *refusal, false, start.start_id());
    return;
  }
  const auto& video = h.platform().video;
  if (!video || !h.platform().display) {
    send_failed(h, "Virtueller Monitor nicht verfügbar: kein Anzeige-Dienst", false, start.start_id());
    return;
  }
  phase_ = FocusPhase::Preparing;
  label_ = std::string(label_for_layout(req.layout));
  stream_[0] = req.width;
  stream_[1] = req.height;
  stream_[2] = req.fps;
  stream_[3] = req.bitrate_kbps;
  const auto codec = *platform::codec_from_wire(req.codec);
  codec_name_ = std::string(platform::codec_ffmpeg_name(codec));
  h.mark_dirty();

  auto session = std::make_shared<display::FocusDisplaySession>(h.data_dir() / "topology.json", machine_.limits,
                                                                h.platform().display, machine_.owner_alive,
                                                                display::process_session_env(machine_.own_pid));
  display_session_ = session;
  if (h.config().focus.lid_do_nothing && h.platform().power) (void)h.platform().power->set_lid_action(true);
  if (h.platform().power) (void)h.platform().power->set_keep_awake(true);

  preparing_ = Preparation{++generation_, start.start_id()};
  platform::StreamParams params{req.width, req.height, req.fps, req.bitrate_kbps, codec, req.yuv444};
  display::FocusDisplayOptions opt;
  if (req.scale_percent != 0) opt.scale_percent = req.scale_percent;
  opt.disable_internal = req.disable_internal_display;
  const platform::Mode mode{req.width, req.height, req.fps};
  asio::post(h.blocking(), [post = h.event_poster(), gen = generation_, session, video, params, opt, mode] {
    auto ev = std::make_shared<SourcePrepared>();
    ev->generation = gen;
    ev->session = session;
    auto screen = session->start_focus_session(mode, opt);
    if (!screen) {
      ev->result = std::unexpected(fmt::format("Virtueller Monitor nicht verfügbar: {}", screen.error().display()));
    } else if (auto cap = video->create_capture(); !cap) {
      ev->result = std::unexpected(fmt::format("Bildschirmaufnahme nicht möglich: {}", cap.error().display()));
    } else {
      const auto adapter = (*cap)->capture_adapter_name();
      auto enc = video->create_encoder(params, adapter);
      if (!enc) {
        ev->result = std::unexpected(fmt::format("Video-Encoder nicht verfügbar: {}", enc.error().display()));
      } else {
        ev->result = SourceReady{std::move(*cap), std::move(*enc), adapter, params, *screen};
      }
    }
    if (!post(ev)) {
      // The engine has ended: nobody restores this session but ourselves.
      (void)session->end_focus_session();
    }
  });
}

void FocusFeature::source_prepared(Host& h, SourcePrepared& ev) {
  const bool current = preparing_ && preparing_->generation == ev.generation && phase_ == FocusPhase::Preparing &&
                       display_session_ == ev.session;
  if (!current) {
    // A start abandoned meanwhile: undo only what it made itself. Its display session was
    // handed to the restore when it was stopped; ending it again is harmless.
    if (ev.result) ev.result->capture.reset();
    asio::post(h.blocking(), [s = ev.session] { (void)s->end_focus_session(); });
    return;
  }
  const auto start_id = preparing_->start_id;
  preparing_.reset();
  if (!ev.result) {
    send_failed(h, ev.result.error(), false, start_id);
    stop_focus(h, false);
    return;
  }
  auto& r = *ev.result;
  auto shared = std::make_shared<SourceShared>();
  auto queue = std::make_shared<CaptureQueue>();
  auto started = r.capture->start_desktop_capture(r.screen_id, r.params.fps,
                                                  [queue](platform::CaptureEvent e) { return queue->push(std::move(e)); });
  if (!started) {
    send_failed(h, fmt::format("Aufnahme konnte nicht starten: {}", started.error().display()), false, start_id);
    stop_focus(h, false);
    return;
  }
  shared->capture = std::move(r.capture);
  stall_ = StallWatch{};
  SourceStart s{shared, queue, std::move(r.encoder), r.adapter, r.params, h.shared_session_link(),
                h.executor(), clock_, source_seq_};
  const auto encoder = s.encoder->encoder_name();
  source_ = std::make_unique<SourceHandle>(std::move(s));
  phase_ = FocusPhase::Streaming;
  pb::Control c;
  auto* rd = c.mutable_focus_ready();
  rd->set_width(r.params.width);
  rd->set_height(r.params.height);
  rd->set_codec(static_cast<pb::Codec>(r.params.codec));
  rd->set_fps(r.params.fps);
  rd->set_screen_id(r.screen_id);
  rd->set_encoder(encoder);
  rd->set_yuv444(r.params.yuv444);
  rd->set_start_id(start_id);
  h.send_control(std::move(c));
  CV_LOG_INFO(kLog, "focus source streaming", "screen", r.screen_id, "encoder", encoder);
  h.mark_dirty();
}

// ---- PC: viewer --------------------------------------------------------------------------

void FocusFeature::viewer_opened(Host& h, ViewerOpened& ev) {
  if (!viewer_open_pending_ || ev.generation != viewer_open_id_ || phase_ != FocusPhase::Preparing || !h.has_session())
    return;  // a late open: its window closes with the event
  viewer_open_pending_ = false;
  if (!ev.result) {
    CV_LOG_ERROR(kLog, "focus viewer could not be opened", "reason", ev.result.error());
    fail_focus(h, ev.result.error());
    return;
  }
  encoder_name_ = ev.encoder;
  laptop_screen_ = ev.screen;
  auto stats = std::make_shared<ViewerStats>();
  stats->clock_offset_us.store(h.partner_clock_offset_us().value_or(0));
  auto channel = std::make_shared<ViewerChannel>();
  ViewerStart vs{channel, std::move(ev.result->decoder), h.platform().video, ev.params,
                 std::move(ev.result->presenter), h.shared_session_link(), stats, h.event_poster(), ev.generation, clock_};
  auto handle = ViewerHandle::start(std::move(vs));
  if (!handle) {
    fail_focus(h, "Decoder-Thread konnte nicht gestartet werden");
    return;
  }
  auto [tx, rx] = UnboundedMpsc<net::RecvStream>::create();
  if (auto* link = h.session_link()) link->register_stream_consumer(proto::StreamKind::FocusVideo, tx);
  spawn_frame_intake(h.executor(), std::move(rx), channel, stats, clock_);
  CV_LOG_INFO(kLog, "focus mode: source ready, viewer open", "screen", ev.screen, "encoder", ev.encoder);
  const auto hint = hint_text(h.config());
  channel->send(ViewerOverlayText{hint});
  viewer_ = std::move(handle);
  phase_ = FocusPhase::Streaming;
  start_deadline_.reset();
  viewer_opened_at_ = h.now();
  overlay_until_ = h.now() + std::chrono::seconds(6);
  if (h.platform().power) (void)h.platform().power->set_keep_awake(true);
  osd(h, hint);
  h.mark_dirty();
}

// ---- stop, fail, restart -----------------------------------------------------------------

void FocusFeature::stop_focus(Host& h, bool notify_partner) {
  if (notify_partner && h.has_session()) {
    pb::Control c;
    c.mutable_focus_stop();
    h.send_control(std::move(c));
  }
  // The pointer over the picture goes back to the PC.
  if (viewer_ || pending_ || viewer_open_pending_) h.viewer_changed({});
  if (h.has_session() && (viewer_ || viewer_open_pending_)) {
    if (auto* link = h.session_link()) link->register_stream_consumer(proto::StreamKind::FocusVideo, std::nullopt);
  }
  viewer_.reset();
  pending_.reset();
  viewer_open_pending_ = false;
  viewer_opened_at_.reset();
  overlay_until_.reset();
  source_pipeline_.reset();
  source_.reset();
  preparing_.reset();
  // A start put aside for the restore belongs to the focus mode being stopped.
  deferred_start_.reset();
  end_focus_display(h);
  if (phase_ != FocusPhase::Off) {
    CV_LOG_INFO(kLog, "focus mode stopped", "mode", label_);
    if (h.platform().power) (void)h.platform().power->set_keep_awake(false);
  }
  phase_ = FocusPhase::Off;
  start_deadline_.reset();
  stats_.reset();
  source_encode_us_ = 0;
  h.mark_dirty();
}

void FocusFeature::stop_focus_with_notice(Host& h, bool notify_partner) {
  if (phase_ == FocusPhase::Off && !display_session_) return;
  stop_focus(h, notify_partner);
  osd(h, "Fokusmodus beendet");
}

void FocusFeature::fail_focus(Host& h, const std::string& reason) {
  stop_focus(h, h.has_session());
  h.push_ui_event(ui::ev::Notification{ui::NotificationLevel::error, "Fokusmodus: " + reason});
}

void FocusFeature::restart_focus(Host& h, const std::string& why, const std::string& notice) {
  if (phase_ == FocusPhase::Off) return;
  const auto label = label_;
  if (restarts_.take(h.now())) {
    CV_LOG_WARN(kLog, "restarting focus mode", "why", why, "mode", label);
    stop_focus(h, true);
    osd(h, "Bild hing \u2013 Fokusmodus wird neu gestartet");
    if (auto r = plan_focus_start(h, label); !r) CV_LOG_WARN(kLog, fmt::format("focus restart failed: {}", r.error()));
  } else {
    CV_LOG_ERROR(kLog, "focus picture keeps failing; giving up", "why", why);
    fail_focus(h, notice);
  }
}

void FocusFeature::end_focus_display(Host& h) {
  auto session = std::move(display_session_);
  display_session_.reset();
  if (!session) return;
  if (h.config().focus.lid_do_nothing && h.platform().power) (void)h.platform().power->set_lid_action(false);
  spawn_display_restore(h, std::move(session));
}

void FocusFeature::spawn_display_restore(Host& h, std::shared_ptr<display::FocusDisplaySession> session) {
  display_restoring_ = true;
  asio::post(h.blocking(), [post = h.event_poster(), session] {
    auto ev = std::make_shared<DisplayRestoreDone>();
    ev->session = session;
    if (auto r = session->end_focus_session(); !r) ev->error = r.error().display();
    (void)post(ev);
  });
}

void FocusFeature::restore_done(Host& h, DisplayRestoreDone& ev) {
  display_restoring_ = false;
  if (ev.error) {
    if (!display_restore_retry_)
      CV_LOG_ERROR(kLog, fmt::format("restoring the display failed (retrying every 3 s): {}", *ev.error));
    h.add_warning("display_restore",
                  "Die Bildschirmanordnung konnte noch nicht wiederhergestellt werden, Corvane versucht es weiter: " +
                      *ev.error);
    display_restore_retry_ = ev.session;
    if (auto start = std::exchange(deferred_start_, std::nullopt)) send_failed(h, std::string(kRestoreFailed), false, start->start_id());
  } else {
    if (display_restore_retry_) {
      CV_LOG_INFO(kLog, "display layout restored after an earlier failure");
      display_restore_retry_.reset();
    }
    h.clear_warning("display_restore");
    if (auto start = std::exchange(deferred_start_, std::nullopt)) on_focus_start(h, *start);
  }
  h.mark_dirty();
}

// ---- messages ----------------------------------------------------------------------------

bool FocusFeature::control(Host& h, const pb::Control& msg) {
  using M = pb::Control::MsgCase;
  const bool pc = is_pc(h);
  const bool laptop = is_laptop(h);
  switch (msg.msg_case()) {
    case M::kFocusStart:
      on_focus_start(h, msg.focus_start());
      return true;
    case M::kFocusStop:
      // Also a start still put aside for a restore: the PC no longer wants it.
      deferred_start_.reset();
      stop_focus_with_notice(h, false);
      return true;
    case M::kFocusReady: {
      if (!pc) return true;
      const auto& r = msg.focus_ready();
      if (phase_ == FocusPhase::Off) {
        // Nobody here wants this stream any more: the laptop must not go on with it.
        pb::Control c;
        c.mutable_focus_stop();
        h.send_control(std::move(c));
        return true;
      }
      if (r.start_id() != 0 && r.start_id() != start_id_) return true;  // the answer to an abandoned start
      if (phase_ != FocusPhase::Preparing || !pending_ || !h.has_session()) return true;
      auto pending = std::move(*pending_);
      pending_.reset();
      viewer_open_pending_ = true;
      const auto gen = ++viewer_open_id_;
      platform::StreamParams params{r.width(), r.height(), r.fps(), pending.params.bitrate_kbps,
                                    platform::codec_from_wire(static_cast<std::uint32_t>(r.codec())).value_or(pending.params.codec),
                                    r.yuv444()};
      asio::post(h.blocking(), [post = h.event_poster(), video = h.platform().video, placement = pending.placement,
                                params, encoder = r.encoder(), screen = r.screen_id(), gen] {
        auto ev = std::make_shared<ViewerOpened>();
        ev->generation = gen;
        ev->params = params;
        ev->encoder = encoder;
        ev->screen = screen;
        if (!video) {
          ev->result = std::unexpected(std::string("Anzeigefenster konnte nicht geöffnet werden: kein Video-Dienst"));
        } else if (auto p = video->create_presenter(placement); !p) {
          ev->result = std::unexpected(fmt::format("Anzeigefenster konnte nicht geöffnet werden: {}", p.error().display()));
        } else if (auto d = video->create_decoder(params); !d) {
          ev->result = std::unexpected(fmt::format("Video-Decoder nicht verfügbar: {}", d.error().display()));
        } else {
          ev->result = OpenedViewer{std::move(*p), std::move(*d)};
        }
        (void)post(ev);
      });
      return true;
    }
    case M::kFocusFailed: {
      if (!pc) return true;
      const auto& f = msg.focus_failed();
      if (f.start_id() != 0 && f.start_id() != start_id_) return true;
      if (phase_ == FocusPhase::Off) return true;
      if (f.restart()) {
        if (viewer_)
          restart_focus(h, "source picture stands still: " + f.reason(),
                        fmt::format("Das Bild vom Laptop bleibt stehen ({}). Bitte Fokusmodus neu starten.", f.reason()));
        return true;
      }
      CV_LOG_WARN(kLog, "focus mode failed on the source", "reason", f.reason());
      fail_focus(h, f.reason());
      return true;
    }
    case M::kKeyframeRequest:
      if (laptop && source_) source_->shared().keyframe_wanted.store(true);
      return true;
    case M::kStreamStats:
      if (laptop && source_) {
        std::lock_guard lk(source_->shared().mu);
        source_->shared().viewer_stats = msg.stream_stats();
      }
      return true;
    case M::kCursorShape:
      if (pc) cursor_shape_ = msg.cursor_shape();
      return true;
    case M::kCursorPos: {
      if (!pc || !viewer_) return true;
      const auto& p = msg.cursor_pos();
      platform::CursorUpdate u;
      u.x = p.x();
      u.y = p.y();
      u.visible = p.visible();
      u.serial = p.serial();
      if (cursor_shape_ && cursor_shape_->serial() == p.serial()) {
        platform::CursorShapeImage img;
        img.rgba.assign(cursor_shape_->rgba().begin(), cursor_shape_->rgba().end());
        img.width = cursor_shape_->width();
        img.height = cursor_shape_->height();
        img.hot_x = cursor_shape_->hot_x();
        img.hot_y = cursor_shape_->hot_y();
        u.shape = std::move(img);
      }
      viewer_->channel().send(ViewerCursor{std::move(u)});
      return true;
    }
    case M::kFocusSourceInfo: {
      if (!pc) return true;
      const auto& i = msg.focus_source_info();
      const auto desc = fmt::format("{}x{} {} {}", i.capture_width(), i.capture_height(), i.encoder(), i.adapter());
      if (source_pipeline_ != desc) {
        CV_LOG_INFO(kLog, "focus source pipeline", "capture", fmt::format("{}x{}", i.capture_width(), i.capture_height()),
                    "stream", fmt::format("{}x{}", stream_[0], stream_[1]), "encoder", i.encoder(), "adapter", i.adapter());
        source_pipeline_ = desc;
      }
      CV_LOG_INFO(kLog, "focus source rate", "capture_fps", i.capture_fps(), "encoded_fps", i.encoded_fps(), "encode_ms",
                  static_cast<double>(i.encode_us()) / 1000.0, "skipped", i.skipped(), "picture_age_ms",
                  i.picture_age_ms(), "capture_problem", i.capture_problem());
      if (viewer_) {
        source_encode_us_ = i.encode_us();
        // The laptop opens its encoder with the first picture, after its FocusReady named it
        // "not opened": its reports name what it opened.
        if (!i.encoder().empty() && i.encoder() != encoder_name_) {
          encoder_name_ = i.encoder();
          h.mark_dirty();
        }
      }
      if (!i.capture_problem().empty() && viewer_) {
        viewer_->channel().send(ViewerOverlayText{i.capture_problem()});
        overlay_until_ = h.now() + std::chrono::seconds(3);
      }
      if (i.capture_width() != 0 && (i.capture_width() != stream_[0] || i.capture_height() != stream_[1])) {
        h.add_warning("focus_capture_size",
                      fmt::format("Der virtuelle Monitor des Laptops läuft mit {}x{} statt {}x{}; das Bild wird skaliert.",
                                  i.capture_width(), i.capture_height(), stream_[0], stream_[1]));
      }
      return true;
    }
    case M::kFocusRequest: {
      if (!pc) return true;
      if (msg.focus_request().start()) {
        if (phase_ == FocusPhase::Off) {
          if (auto r = plan_focus_start(h, h.config().focus.mode); !r)
            CV_LOG_WARN(kLog, fmt::format("focus request from lid automation failed: {}", r.error()));
        }
      } else if (phase_ != FocusPhase::Off) {
        stop_focus_with_notice(h, true);
      }
      return true;
    }
    default: return false;
  }
}

bool FocusFeature::partner_input(Host& h, const pb::InputEvent& ev) {
  if (!source_) return false;
  bool changes = false;
  if (ev.has_key()) changes = input_changes_picture(ev.key().down(), ev.key().hid(), false, false);
  else if (ev.has_mouse_button()) changes = input_changes_picture(false, 0, ev.mouse_button().down(), false);
  else if (ev.has_wheel()) changes = true;
  if (changes) stall_.input(h.now());
  return false;  // the injector still takes it
}

bool FocusFeature::event(Host& h, engine::FeatureEvent& ev) {
  if (auto* p = dynamic_cast<SourcePrepared*>(&ev)) {
    source_prepared(h, *p);
    return true;
  }
  if (auto* o = dynamic_cast<ViewerOpened*>(&ev)) {
    viewer_opened(h, *o);
    return true;
  }
  if (auto* d = dynamic_cast<DisplayRestoreDone*>(&ev)) {
    restore_done(h, *d);
    return true;
  }
  if (auto* s = dynamic_cast<ViewerStateChanged*>(&ev)) {
    if (!viewer_ || s->generation != viewer_->generation()) return true;  // an older viewer's
    if (s->closed) {
      CV_LOG_INFO(kLog, "focus mode: viewer window closed by the user");
      stop_focus_with_notice(h, true);
      return true;
    }
    if (h.has_session()) viewer_state(h, *s);
    return true;
  }
  if (auto* f = dynamic_cast<ViewerDecodeFailed*>(&ev)) {
    if (!viewer_ || f->generation != viewer_->generation()) return true;
    restart_focus(h, "broken decoder: " + f->error,
                  fmt::format("Das Bild vom Laptop lässt sich nicht dekodieren ({}). Bitte Fokusmodus neu starten.", f->error));
    return true;
  }
  return false;
}

// Where the picture now is, for the input router: the pointer over it drives the laptop's
// virtual monitor. Only a window can lose its picture and keep running (minimised); full screen
// and split keep the area they had.
void FocusFeature::viewer_state(Host& h, const ViewerStateChanged& s) {
  const bool window = label_ == "window";
  engine::ViewerChange change;
  if (s.rect) {
    const auto* hello = h.partner_hello();
    change.area = engine::ViewerArea{hello ? hello->device_id() : std::string(), laptop_screen_, s.rect->x, s.rect->y,
                                     s.rect->width, s.rect->height};
    if (window) change.status = static_cast<std::uint8_t>(std::min<std::uint32_t>(s.status, 255));
  } else if (!window) {
    return;
  }
  h.viewer_changed(change);
}

void FocusFeature::power(Host& h, platform::PowerEvent pe) {
  (void)h;
  (void)pe;  // the engine core tells the PC of the lid (FocusRequest)
}

void FocusFeature::session_ended(Host& h, std::string_view reason) {
  const bool was_on = phase_ != FocusPhase::Off || display_session_;
  stop_focus(h, false);
  deferred_start_.reset();
  // The user learns why the picture went away, as the input's return at a drop is told; an end
  // this side's user asked for (quitting, pausing, unpairing, sleep) needs no word.
  if (!was_on || reason == "shutdown" || reason == "paused" || reason == "unpaired" || reason == "suspend") return;
  h.push_ui_event(ui::ev::Notification{ui::NotificationLevel::error,
                                       reason == "peer goodbye" ? "Fokusmodus beendet – der Partner hat die Verbindung beendet"
                                                                : "Fokusmodus beendet – Verbindung verloren"});
}

// ---- tick --------------------------------------------------------------------------------

void FocusFeature::pc_watchdogs(Host& h, std::uint64_t tick_count) {
  const auto now = h.now();
  if (start_deadline_ && now >= *start_deadline_ && !viewer_) {
    CV_LOG_WARN(kLog, "focus mode start timed out");
    fail_focus(h, "Zeitüberschreitung beim Start");
    return;
  }
  if (!viewer_) return;
  auto& st = viewer_->stats();
  st.clock_offset_us.store(h.partner_clock_offset_us().value_or(0));
  const auto now_us = clock_.now_us();
  const auto beat = st.heartbeat_us.load();
  if (beat != 0 && now_us > beat && now_us - beat > 3'000'000) {
    const auto stage = std::string(stage_name(st.stage.load()));
    viewer_->close_window();
    CV_LOG_ERROR(kLog, "focus viewer thread hangs; closing its window and restarting focus mode", "stage", stage);
    if (h.platform().video) h.platform().video->release_device();
    restart_focus(h, "viewer thread hangs in " + stage, "Die Bildanzeige am PC hängt. Bitte Fokusmodus neu starten.");
    return;
  }
  if (viewer_opened_at_) {
    std::optional<std::string> reason;
    const auto last = st.last_frame_us.load();
    if (st.presented_frames.load() > 0 && last != 0 && now_us > last && now_us - last > 4'000'000) {
      reason = "Die Bildübertragung vom Laptop ist abgerissen";
    } else if (st.presented_frames.load() == 0 && now - *viewer_opened_at_ > std::chrono::seconds(8)) {
      reason = "Kein Bild vom Laptop erhalten";
    }
    if (reason) {
      CV_LOG_WARN(kLog, "focus mode: no picture from the source, stopping", "reason", *reason);
      fail_focus(h, *reason);
      return;
    }
  }
  if (overlay_until_ && now >= *overlay_until_) {
    overlay_until_.reset();
    viewer_->channel().send(ViewerOverlayText{std::nullopt});
  }
  if (tick_count % 4 != 0) return;
  const auto n = st.decoded_frames.exchange(0);
  const auto bytes = st.decoded_bytes.exchange(0);
  const auto dec = st.decode_us_total.exchange(0);
  const auto dec_n = st.decode_samples.exchange(0);
  const auto total = st.total_us_total.exchange(0);
  const auto net = st.network_us_total.exchange(0);
  const auto loss = st.loss_permille.load();
  pb::StreamStats s;
  s.set_fps(static_cast<std::uint32_t>(n));
  s.set_bitrate_kbps(static_cast<std::uint32_t>(bytes * 8 / 1000));
  s.set_loss_pct(static_cast<float>(loss) / 10.0f);
  s.set_encode_us(source_encode_us_);
  s.set_network_us(static_cast<std::uint32_t>(net / std::max<std::uint64_t>(n, 1)));
  s.set_decode_us(static_cast<std::uint32_t>(dec / std::max<std::uint64_t>(dec_n, 1)));
  s.set_total_us(static_cast<std::uint32_t>(total / std::max<std::uint64_t>(n, 1)));
  ui::StreamStatsDto dto{s.fps(), s.bitrate_kbps(), s.loss_pct(), static_cast<float>(s.encode_us()) / 1000.0f,
                         static_cast<float>(s.network_us()) / 1000.0f,
                         static_cast<float>(s.decode_us()) / 1000.0f, static_cast<float>(s.total_us()) / 1000.0f};
  if (stats_ != dto) h.mark_dirty();
  stats_ = dto;
  {
    std::lock_guard lk(st.text_mu);
    st.overlay_text = overlay_text(dto.fps, dto.bitrate_kbps, dto.loss_pct, dto.network_ms, dto.decode_ms, dto.total_ms);
  }
  if (h.has_session()) {
    pb::Control c;
    *c.mutable_stream_stats() = s;
    h.send_control(std::move(c));
  }
}

void FocusFeature::laptop_watchdog(Host& h) {
  if (!source_) return;
  auto& sh = source_->shared();
  bool problem = false;
  {
    std::lock_guard lk(sh.mu);
    problem = sh.capture_problem.has_value();
  }
  switch (stall_.tick(h.now(), sh.last_output_us.load(), problem)) {
    case StallWatch::Action::ResetCapture: {
      CV_LOG_WARN(kLog, "focus source: picture stood still during input; resetting capture");
      std::lock_guard lk(sh.mu);
      if (sh.capture) sh.capture->request_capture_reset();
      break;
    }
    case StallWatch::Action::AskRestart:
      CV_LOG_WARN(kLog, "focus source: picture still stands after a capture reset; asking for a restart");
      send_failed(h, "die Bildschirmaufnahme am Laptop lieferte keine Bilder mehr", true, 0);
      break;
    default: break;
  }
}

void FocusFeature::tick(Host& h, engine::TickStep step, std::uint64_t tick_count) {
  if (step == engine::TickStep::RetryRestore) {
    if (!display_restoring_ && display_restore_retry_) spawn_display_restore(h, display_restore_retry_);
  } else if (step == engine::TickStep::StreamWatchdogs) {
    if (is_pc(h)) pc_watchdogs(h, tick_count);
    if (is_laptop(h)) laptop_watchdog(h);
  }
}

void FocusFeature::shutdown(Host& h, engine::ShutdownStep step) {
  if (step == engine::ShutdownStep::StopStreams) {
    viewer_.reset();
    source_.reset();
    pending_.reset();
    deferred_start_.reset();
  } else if (step == engine::ShutdownStep::RestoreDisplays) {
    for (auto* slot : {&display_session_, &display_restore_retry_}) {
      if (auto s = std::move(*slot)) {
        if (auto r = s->end_focus_session(); !r)
          CV_LOG_ERROR(kLog, fmt::format("restoring the display at shutdown failed: {}", r.error().display()));
      }
      slot->reset();
    }
  } else if (step == engine::ShutdownStep::StreamsOff) {
    if (phase_ != FocusPhase::Off && h.platform().power) (void)h.platform().power->set_keep_awake(false);
    phase_ = FocusPhase::Off;
    h.mark_dirty();
  }
}

// ---- UI ----------------------------------------------------------------------------------

std::optional<engine::UiReply> FocusFeature::ui_request(Host& h, const ui::UiRequest& r) {
  if (auto* f = std::get_if<ui::req::SetFocus>(&r)) return plan_focus_start(h, f->mode);
  if (auto* f = std::get_if<ui::req::SetFeature>(&r); f && f->feature == ui::FeatureKind::focus)
    return plan_focus_start(h, f->enabled ? "full" : "off");
  return std::nullopt;
}

bool FocusFeature::hotkey(Host& h, std::uint32_t action) {
  switch (action) {
    case 1: (void)plan_focus_start(h, "cycle"); return true;  // focus_cycle
    case 2: (void)plan_focus_start(h, phase_ != FocusPhase::Off && label_ == "split" ? "off" : "split"); return true;
    case 7:  // stats_overlay
      overlay_enabled_ = !overlay_enabled_;
      if (viewer_) viewer_->channel().send(ViewerOverlayEnabled{overlay_enabled_});
      return true;
    default: return false;
  }
}

void FocusFeature::notice(Host& h, engine::Notice n) {
  if (n == engine::Notice::Emergency && is_pc(h)) stop_focus_with_notice(h, true);
}

void FocusFeature::snapshot(const Host& h, ui::AppState& s) const {
  auto& fo = s.features.focus;
  fo.enabled = phase_ != FocusPhase::Off;
  fo.phase = std::string(phase_name(phase_));
  fo.mode = label_.empty() ? h.config().focus.mode : label_;
  fo.width = stream_[0];
  fo.height = stream_[1];
  fo.fps = stream_[2];
  fo.bitrate_kbps = stream_[3];
  fo.codec = codec_name_;
  fo.encoder = encoder_name_;
  fo.stats = stats_;
  fo.unavailable_reason = unavailable_reason(h);
  fo.detail = fo.unavailable_reason;
  fo.state = fo.unavailable_reason ? ui::FeatureState::unavailable
             : phase_ == FocusPhase::Streaming ? ui::FeatureState::live
                                               : ui::FeatureState::ready;
}

}  // namespace cv::focus
