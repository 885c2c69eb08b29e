#include "agent/logon_agent.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/version.hpp"
#include "files/names.hpp"

namespace cv::agent {

namespace {
constexpr std::string_view kAgentTarget = "corvane_agent";
}

int run_logon_agent_on(const LogonAgentSystem& sys) {
  namespace fs = std::filesystem;
  const config::AgentPaths profile = config::paths_from_root(sys.machine_data_dir / "logon");
  CV_LOG_INFO(kAgentTarget, "logon-screen agent starting", "version", version_text());

  const fs::path id_file = config::identity_file_path(profile);
  if (!sys.is_regular_file(id_file)) {
    CV_LOG_INFO(kAgentTarget, "no logon-screen profile (the user's agent has not written one yet)");
    return 0;
  }
  // Any local user may have made the folders above the profile: none of them may be a link.
  if (auto r = sys.refuse_links(sys.machine_data_dir.parent_path(), profile.config_dir); !r) {
    CV_LOG_ERROR(kAgentTarget, fmt::format("logon-screen profile rejected: {}", r.error()));
    return 0;
  }
  const fs::path checked[] = {profile.config_dir.has_parent_path() ? profile.config_dir.parent_path() : profile.config_dir,
                              profile.config_dir, id_file, config::peers_file_path(profile), config::config_file_path(profile)};
  for (const auto& p : checked) {
    auto trusted = sys.owned_by_system_or_admins(p);
    if (!trusted) {
      CV_LOG_ERROR(kAgentTarget, fmt::format("logon-screen profile rejected: {}: {}", files::path_to_utf8(p), trusted.error()));
      return 0;
    }
    if (!*trusted) {
      CV_LOG_ERROR(kAgentTarget, fmt::format("logon-screen profile rejected: {} is not owned by SYSTEM or Administrators",
                                             files::path_to_utf8(p)));
      return 0;
    }
  }
  auto mutex = sys.acquire_mutex(std::string(kLogonMutex));
  if (!mutex) {
    if (mutex.error().already_running) {
      CV_LOG_INFO(kAgentTarget, "logon-screen agent already running");
      return 0;
    }
    // Not knowing whether another one runs is a failure the service has to see.
    CV_LOG_ERROR(kAgentTarget, fmt::format("logon-screen agent: cannot create its instance mutex: {}", mutex.error().text));
    return 1;
  }
  auto cfg = sys.load_config(config::config_file_path(profile));
  if (!cfg) {
    CV_LOG_ERROR(kAgentTarget, fmt::format("logon-screen config unreadable: {}", cfg.error()));
    return 0;
  }
  if (!cfg->general.logon_screen) {
    CV_LOG_INFO(kAgentTarget, "control at the logon screen is switched off");
    return 0;
  }
  sys.prepare_desktop();
  const int code = sys.run(profile, std::move(*cfg));
  mutex->reset();
  return code;
}

}  // namespace cv::agent
