#pragma once
// The engine's side of input sharing on both machines: captured input through the router on
// the PC, the partner's input into the injector on the laptop, the 8 ms edge re-check, the
// shared screen layout, the latency ring, and what the UI asks of input sharing. Everything
// here runs on the engine loop; the state lives in the engine record (`Engine::input`).
#include <cstdint>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "input/input_sharing.hpp"
#include "input/layout.hpp"
#include "input/router.hpp"

namespace cv::engine {

inline constexpr std::size_t kInputLatencySamples = 2000;
inline constexpr auto kInputTickDelay = std::chrono::milliseconds(8);

struct InputControl {
  // Made for this machine's role when first needed; remade when the role changed.
  std::optional<input::InputSharing> sharing;
  input::ScreenLayout layout;  // the combined layout last built
  // On the laptop: the layout the PC last sent.
  std::vector<config::PlacementConfig> received_placements;
  std::uint64_t received_revision = 0;
  bool cursor_lock_shown = false;
};

// Chains the input handlers onto the hooks: the input events, the screen change, the partner's
// ScreensUpdate and Layout messages, session start and session end.
void install_input(EngineHooks& hooks);

// The input state, created on first use.
InputControl& input_control(Engine& e);
input::InputSharing& input_sharing(Engine& e);

// Carries out the router's actions in order; with `forward` false only Leave reaches the
// partner, and without a session nothing does. Marks the state as changed.
void apply_router_actions(Engine& e, const input::RouterActions& actions, bool forward);

// Resolves and installs the hotkeys and starts the capture, once (PC).
void register_hotkeys(Engine& e);
// Stops the capture if it runs.
void stop_capture(Engine& e);

// Rebuilds the combined layout and hands it to the router and the injecting side; on the PC
// it may extend and save the placements and send the layout to the partner.
void refresh_layout(Engine& e, bool announce);

struct InputLatencyStats {
  std::optional<std::uint32_t> p50_us, p95_us, max_us;
  bool operator==(const InputLatencyStats&) const = default;
};
InputLatencyStats input_latency_stats(const Engine& e);

// UI requests. On the laptop the lock and the jump change nothing: its router never has the
// keyboard and mouse.
void request_cursor_lock(Engine& e, bool locked);
void request_jump_to_other_device(Engine& e);
// Everything back to local and every injected key and button released, on either machine.
void emergency_release(Engine& e);
// After the `input` section's `enabled` was changed (the caller saves the configuration).
void set_input_enabled(Engine& e, bool enabled);
// After a new configuration was taken: the router's settings, and new hotkeys for a running
// capture when the map differs from `previous_hotkeys`.
void input_settings_changed(Engine& e, const config::HotkeyMap& previous_hotkeys);
// After new placements were stored, the revision incremented and the configuration saved.
void layout_changed(Engine& e);

// For the state snapshot.
bool cursor_lock_shown(const Engine& e);
const input::ScreenLayout* combined_layout(const Engine& e);

}  // namespace cv::engine
