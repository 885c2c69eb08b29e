#pragma once
// The engine's handler of the UI requests about state, configuration, onboarding, manual
// hosts, feature switches, pausing and the agent's own life, and the state snapshot the UI
// sees; the features answer their own requests before it. Installed on top of the engine's hooks; requests it does not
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

// A screen's dots per inch from its scale (1.0 is 96).
std::uint32_t screen_dpi(const platform::ScreenInfo& s);

// Removes white space (in the Unicode sense) from both ends.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace cv::engine
