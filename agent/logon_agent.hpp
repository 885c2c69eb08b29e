#pragma once
// The logon-screen agent's start-up from its profile to the runtime, over the few system calls
// it makes; Windows gives the real ones (logon_win.cpp), a test its own.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/os.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"

namespace cv::agent {

inline constexpr std::string_view kLogonMutex = "Global\\velmora-corvane-logon-agent";

struct LogonAgentSystem {
  std::filesystem::path machine_data_dir;
  // Whether a regular file is at the path (not a folder, not a link, readable metadata).
  std::function<bool(const std::filesystem::path&)> is_regular_file;
  // Links in the way from `base` down to `path`: the text of the first one.
  std::function<std::expected<void, std::string>(const std::filesystem::path& base, const std::filesystem::path& path)>
      refuse_links;
  std::function<std::expected<bool, std::string>(const std::filesystem::path&)> owned_by_system_or_admins;
  std::function<std::expected<std::unique_ptr<os::InstanceGuard>, os::GuardError>(const std::string& name)> acquire_mutex;
  // The profile's settings; the error's text when they cannot be used.
  std::function<std::expected<config::Config, std::string>(const std::filesystem::path&)> load_config;
  // Per-monitor DPI awareness and the keys left pressed, before the platform is built.
  std::function<void()> prepare_desktop;
  // Builds the platform of this mode and runs the runtime with the profile; its exit code.
  std::function<int(config::AgentPaths profile, config::Config config)> run;
};

// Steps 1 and 3 to 13 of the mode: logging is already running. The exit code: 0 for every end
// before the runtime, else the runtime's.
int run_logon_agent_on(const LogonAgentSystem& sys);

}  // namespace cv::agent
