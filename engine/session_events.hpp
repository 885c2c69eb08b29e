#pragma once
// The session layer's engine events: Incoming, SessionUp (with the duplicate-session rule),
// ConnectFailed, SessionClosed and the partner's session-level control messages, installed
// into the engine's hooks together with the dial step and the accept path.
#include <string_view>

#include "engine/engine.hpp"
#include "engine/startup.hpp"

namespace cv::engine {

void on_session_up(Engine& e, ev::SessionUp&& up);
void on_connect_failed(Engine& e, ev::ConnectFailed&& failed);
void on_session_closed(Engine& e, ev::SessionClosed&& closed);

// The partner's control messages after Ping and Pong: true when handled (or dropped) here,
// false for a feature's message, which the feature modules take.
bool on_partner_control(Engine& e, ev::Control& c);
// The features' part of the dispatch: at the logon screen only Ctrl+Alt+Del and log requests go
// on (false); everything else is dropped there (true).
bool dispatch_control(Engine& e, const corvane::v1::Control& msg);

// Ends a session whose partner is no longer stored (a new pairing replaced it).
void end_unpaired_session(Engine& e);

// Chains the session layer's handlers into the hooks and sets the accept path.
void install_session(EngineHooks& hooks);
void install_session(EngineArgs& args);

}  // namespace cv::engine
