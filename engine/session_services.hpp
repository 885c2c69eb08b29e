#pragma once
// What a new session starts besides its own tasks.
#include "engine/engine.hpp"

namespace cv::engine {

// The session's services, after the SessionUp handling has stored the new session. A
// logon-screen agent, or a partner on its logon screen, gets none.
void start_session_services(Engine& e);

}  // namespace cv::engine
