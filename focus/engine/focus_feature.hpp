#pragma once
// Focus mode's part of the engine. The same feature runs on both machines: the PC (input
// source) plans a start, opens the viewer and shows the frames; the laptop (stream source)
// brings up its virtual monitor, captures and encodes it and streams one frame per stream.
// Either side stops it; every stop gives the laptop its display layout back.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "display/owner_check.hpp"
#include "display/session.hpp"
#include "engine/api/feature.hpp"
#include "focus/engine/pipeline.hpp"
#include "focus/logic.hpp"

namespace cv::focus {

class FocusFeature final : public engine::Feature {
public:
  using Host = engine::FeatureHost;
  struct Machine {
    display::OwnerCheck owner_alive;
    std::uint32_t own_pid = 0;
    display::DisplayStepLimits limits{};
  };
  explicit FocusFeature(Machine machine) : machine_(std::move(machine)) {}
  ~FocusFeature() override;

  std::string_view name() const override { return "focus"; }
  void capabilities(const Host& h, std::vector<std::string>& out) const override;
  void start(Host& h) override;
  void session_ended(Host& h, std::string_view reason) override;
  bool control(Host& h, const corvane::v1::Control& msg) override;
  bool partner_input(Host& h, const corvane::v1::InputEvent& ev) override;
  bool event(Host& h, engine::FeatureEvent& ev) override;
  void power(Host& h, platform::PowerEvent pe) override;
  void tick(Host& h, engine::TickStep step, std::uint64_t tick_count) override;
  void shutdown(Host& h, engine::ShutdownStep step) override;
  std::optional<engine::UiReply> ui_request(Host& h, const ui::UiRequest& r) override;
  bool hotkey(Host& h, std::uint32_t action) override;
  void notice(Host& h, engine::Notice n) override;
  void snapshot(const Host& h, ui::AppState& s) const override;
  bool busy(const Host&) const override { return phase_ == FocusPhase::Preparing; }

  // The PC's one entry to start, switch or stop focus mode.
  engine::UiReply plan_focus_start(Host& h, std::string mode);
  std::optional<std::string> unavailable_reason(const Host& h) const;
  FocusPhase phase() const { return phase_; }

private:
  struct Pending {
    platform::ViewerPlacement placement;
    platform::StreamParams params;
    std::uint64_t start_id = 0;
  };
  // Laptop: what one accepted start is, so that a late result of another is recognised.
  struct Preparation {
    std::uint64_t generation = 0;
    std::uint64_t start_id = 0;  // the PC's number, echoed
  };

  void on_focus_start(Host& h, const corvane::v1::FocusStart& start);
  void source_prepared(Host& h, struct SourcePrepared& ev);
  void viewer_opened(Host& h, struct ViewerOpened& ev);
  void viewer_state(Host& h, const ViewerStateChanged& ev);
  void stop_focus(Host& h, bool notify_partner);
  void stop_focus_with_notice(Host& h, bool notify_partner);
  void fail_focus(Host& h, const std::string& reason);
  void restart_focus(Host& h, const std::string& why, const std::string& notice);
  void end_focus_display(Host& h);
  void spawn_display_restore(Host& h, std::shared_ptr<display::FocusDisplaySession> session);
  void restore_done(Host& h, struct DisplayRestoreDone& ev);
  void send_failed(Host& h, const std::string& reason, bool restart, std::uint64_t start_id);
  void osd(Host& h, std::string text);
  void pc_watchdogs(Host& h, std::uint64_t tick_count);
  void laptop_watchdog(Host& h);

  Machine machine_;
  AgentClock clock_;

  // Both machines
  FocusPhase phase_ = FocusPhase::Off;
  std::string label_;
  std::string codec_name_;
  std::uint32_t stream_[4] = {0, 0, 0, 0};
  std::optional<ui::StreamStatsDto> stats_;
  RestartLimit restarts_;
  bool overlay_enabled_ = false;

  // PC
  std::uint64_t start_id_ = 0;  // of the last FocusStart sent
  std::optional<Pending> pending_;
  bool viewer_open_pending_ = false;
  std::uint64_t viewer_open_id_ = 0;
  std::unique_ptr<ViewerHandle> viewer_;
  std::string encoder_name_;
  std::uint32_t source_encode_us_ = 0;  // the laptop's encode time in its latest pipeline report
  std::uint32_t laptop_screen_ = 0;
  std::optional<Instant> start_deadline_, viewer_opened_at_, overlay_until_;
  std::optional<std::string> source_pipeline_;
  std::optional<corvane::v1::CursorShape> cursor_shape_;

  // Laptop
  std::shared_ptr<display::FocusDisplaySession> display_session_, display_restore_retry_;
  bool display_restoring_ = false;
  std::optional<corvane::v1::FocusStart> deferred_start_;
  std::optional<Preparation> preparing_;
  std::uint64_t generation_ = 0;
  std::unique_ptr<SourceHandle> source_;
  std::shared_ptr<std::atomic<std::uint32_t>> source_seq_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  StallWatch stall_;
};

}  // namespace cv::focus
