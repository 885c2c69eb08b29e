#pragma once
// The engine's handler of the UI requests about state, configuration, onboarding, manual
// hosts, features, layout, focus mode, the cursor, pausing and the agent's own life, and the
// state snapshot the UI sees. Installed on top of the engine's hooks; requests it does not
// know (pairing, peers, files, devices, updates) go to the handlers installed before it.
#include <optional>
#include <string_view>

#include "engine/engine.hpp"

namespace cv::engine {

// The answer to a whole-record set_config that was based on a configuration that has changed
// since: the app reloads the configuration and applies its edit again.
inline constexpr std::string_view kConfigOutdated =
    "Die Einstellungen wurden inzwischen geändert. Bitte neu laden und erneut speichern.";

// Chains the request handler with chain_ui_request and sets `hooks.snapshot`.
void install_ui_requests(EngineHooks& hooks);

// The handler itself: a reply for the kinds it owns, none for the others.
std::optional<UiReply> handle_ui_request(Engine& e, const ui::UiRequest& request);

// The whole snapshot, built fresh from the engine record.
StateSnapshot build_state_snapshot(const Engine& e);

// Input sharing switched off: control back to this device, capture told and stopped.
void stop_input_sharing(Engine& e);

// The side of the PC's placed screens on which the centre of the partner's primary screen
// lies ("left", "right", "top", "bottom"), or none when it cannot be worked out.
std::optional<std::string> partner_side(const Engine& e, const std::vector<config::PlacementConfig>& placements);

// A screen's dots per inch from its scale (1.0 is 96).
std::uint32_t screen_dpi(const platform::ScreenInfo& s);

// Removes white space (in the Unicode sense) from both ends.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace cv::engine
