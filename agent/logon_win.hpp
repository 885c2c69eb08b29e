#pragma once
// The logon-screen profile (Windows build): the per-machine copy of the three files that the
// logon-screen agent runs from, kept by the user's agent, and that agent's own start-up.
#include <expected>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "agent/logon_profile.hpp"
#include "config/paths.hpp"

namespace cv::agent {

// One update of the profile from the user's folders; blocking.
std::expected<LogonProfileOutcome, std::string> prepare_logon_profile_dir(const config::AgentPaths& source);

// Brings the profile up to date at once and then whenever a source file's time or size
// changes (checked every 20 s). Runs until cancelled.
asio::awaitable<void> sync_logon_profile(config::AgentPaths source, asio::any_io_executor blocking);

// The agent run with --logon-screen.
int run_logon_screen_agent();

}  // namespace cv::agent
