#pragma once
// Input sharing's engine side on both machines: captured input through the router on the PC,
// the partner's input into the injector on the laptop, the 8 ms edge re-check, the shared
// screen layout, the latency ring, and what the UI asks of input sharing. Everything here runs
// on the engine loop through the feature seam.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "engine/api/feature.hpp"
#include "input/input_sharing.hpp"
#include "input/layout.hpp"
#include "input/router.hpp"

namespace cv::input {

inline constexpr std::size_t kInputLatencySamples = 2000;
inline constexpr auto kInputTickDelay = std::chrono::milliseconds(8);

struct InputLatencyStats {
  std::optional<std::uint32_t> p50_us, p95_us, max_us;
  bool operator==(const InputLatencyStats&) const = default;
};
// Percentiles as round(q × (n − 1)) over the sorted samples.
InputLatencyStats latency_stats(const std::deque<std::uint64_t>& samples);

// The side of the PC's placed screens on which the centre of the partner's primary screen
// lies ("left", "right", "top", "bottom"), or none when it cannot be worked out.
std::optional<std::string> partner_side(const std::string& local_device, const std::vector<platform::ScreenInfo>& local,
                                        const std::vector<corvane::v1::Screen>& partner, const std::string& partner_device,
                                        const std::vector<config::PlacementConfig>& placements);

// A record of the capture as the capture's forwarding task posts it.
std::shared_ptr<engine::FeatureEvent> captured_input_event(platform::LocalInput in);

class InputFeature final : public engine::Feature {
public:
  using Host = engine::FeatureHost;

  std::string_view name() const override { return "input"; }
  void capabilities(const Host& h, std::vector<std::string>& out) const override;
  void session_started(Host& h) override;
  void session_ended(Host& h, std::string_view reason) override;
  bool control(Host& h, const corvane::v1::Control& msg) override;
  bool partner_input(Host& h, const corvane::v1::InputEvent& event) override;
  bool event(Host& h, engine::FeatureEvent& event) override;
  void screens_changed(Host& h) override;
  void viewer_changed(Host& h, const engine::ViewerChange& change) override;
  void shutdown(Host& h, engine::ShutdownStep step) override;
  std::optional<engine::UiReply> ui_request(Host& h, const ui::UiRequest& request) override;
  void settings_applied(Host& h, const config::Config& before) override;
  void snapshot(const Host& h, ui::AppState& s) const override;

  // For tests and the state: what the router and the injector hold now.
  bool capture_running() const { return capture_running_; }
  bool remote() const { return remote_; }
  bool injecting() const { return injecting_; }
  bool cursor_lock_shown() const { return cursor_lock_shown_; }
  const ScreenLayout& layout() const { return layout_; }
  InputLatencyStats latency() const { return latency_stats(latency_ring_); }
  const std::deque<std::uint64_t>& latency_samples() const { return latency_ring_; }
  InputSharing* sharing_state() { return sharing_ ? &*sharing_ : nullptr; }
  // Carries out the router's actions in order; with `forward` false only Leave reaches the
  // partner, and without a session nothing does.
  void apply(Host& h, const RouterActions& actions, bool forward);

private:
  InputSharing& sharing(Host& h);
  void run_hotkey(Host& h, HotkeyAction action);
  void location_change(Host& h, std::uint8_t where);
  void emergency_steps(Host& h);
  void send_sas_to_partner(Host& h);
  void send_sas_here(Host& h);
  void start_capture(Host& h);
  void stop_capture(Host& h);
  void stop_sharing(Host& h);
  void refresh_layout(Host& h, bool announce);
  void latency_sample(Host& h, const corvane::v1::InputEvent& event);
  void sync_flags();
  engine::UiReply set_layout(Host& h, const ui::req::SetLayout& r);

  // Made for this machine's role when first needed; remade when the role changed.
  std::optional<InputSharing> sharing_;
  ScreenLayout layout_;  // the combined layout last built
  // On the laptop: the layout the PC last sent.
  std::vector<config::PlacementConfig> received_placements_;
  std::uint64_t received_revision_ = 0;
  bool cursor_lock_shown_ = false;
  bool capture_running_ = false;
  bool remote_ = false;     // the router sent this device's input to the partner
  bool injecting_ = false;  // this device injects the partner's input
  std::deque<std::uint64_t> latency_ring_;
};

}  // namespace cv::input
