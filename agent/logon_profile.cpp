#include "agent/logon_profile.hpp"

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "files/names.hpp"

namespace cv::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTaskTarget = "corvane_agent::logon";

bool same_identity(const net::Identity& a, const net::Identity& b) {
  return a.device_id == b.device_id && a.fingerprint == b.fingerprint;
}

}  // namespace

const char* outcome_name(LogonProfileOutcome o) {
  switch (o) {
    case LogonProfileOutcome::Unchanged: return "Unchanged";
    case LogonProfileOutcome::Written: return "Written";
    case LogonProfileOutcome::Disabled: return "Disabled";
  }
  return "Unchanged";
}

fs::path logon_profile_root(const fs::path& machine_data_dir) { return machine_data_dir / "logon"; }

std::expected<LogonProfileOutcome, std::string> prepare_logon_profile_on(const LogonProfileSystem& sys,
                                                                         const config::AgentPaths& source) {
  const fs::path root = logon_profile_root(sys.machine_data_dir);
  // Any local user may have made the folders above the profile: none of them may be a link.
  // The root itself is looked at below: a link there is taken away like a foreign folder.
  if (auto r = sys.refuse_links(sys.machine_data_dir.parent_path(), sys.machine_data_dir); !r) return std::unexpected(r.error());

  auto cfg = sys.load_config(config::config_file_path(source));
  if (!cfg) return std::unexpected(cfg.error());
  if (!cfg->general.logon_screen || cfg->device.input_source) {
    auto removed = sys.remove_tree(root);
    if (!removed) return std::unexpected(removed.error());
    return LogonProfileOutcome::Disabled;
  }
  if (!sys.exists(config::identity_file_path(source))) return LogonProfileOutcome::Unchanged;

  auto kind = sys.inspect(root);
  if (!kind) return std::unexpected(kind.error());
  bool create = *kind == ProfilePathKind::Missing;
  if (*kind == ProfilePathKind::Link || *kind == ProfilePathKind::File) {
    // Not a folder of ours: taken away (a link as the link), then made anew.
    CV_LOG_WARN(kTaskTarget, "logon profile directory has a foreign owner, recreating it", "dir", files::path_to_utf8(root));
    auto removed = sys.remove_tree(root);
    if (!removed) return std::unexpected(removed.error());
    create = true;
  } else if (!create) {
    auto trusted = sys.owned_by_system_or_admins(root);
    if (!trusted) return std::unexpected(trusted.error());
    if (!*trusted) {
      CV_LOG_WARN(kTaskTarget, "logon profile directory has a foreign owner, recreating it", "dir", files::path_to_utf8(root));
      auto removed = sys.remove_tree(root);
      if (!removed) return std::unexpected(removed.error());
      if (!*removed) return std::unexpected(fmt::format("{}: the folder vanished while it was replaced", files::path_to_utf8(root)));
      create = true;
    }
  }
  if (create) {
    if (auto r = sys.create_root(root); !r) return std::unexpected(r.error());
  }

  const config::AgentPaths profile = config::paths_from_root(root);
  if (auto r = sys.refuse_links(root, profile.config_dir); !r) return std::unexpected(r.error());
  if (auto r = sys.create_directories(profile.config_dir); !r) return std::unexpected(r.error());

  bool wrote = false;
  auto user_id = sys.load_user_identity(config::identity_file_path(source));
  if (!user_id) return std::unexpected(user_id.error());
  const fs::path id_copy = config::identity_file_path(profile);
  if (auto r = sys.refuse_links(root, id_copy); !r) return std::unexpected(r.error());
  auto copy = sys.load_profile_identity(id_copy);
  if (!copy || !same_identity(*copy, *user_id)) {
    if (auto r = sys.save_profile_identity(*user_id, id_copy); !r) return std::unexpected(r.error());
    sys.set_owner_administrators(id_copy);
    wrote = true;
  }

  const std::pair<fs::path, fs::path> files[] = {
      {config::peers_file_path(source), config::peers_file_path(profile)},
      {config::config_file_path(source), config::config_file_path(profile)},
  };
  for (const auto& [from, to] : files) {
    auto content = sys.read_file(from);
    if (!content) {
      if (content.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(fmt::format("{}: {}", files::path_to_utf8(from), content.error().message()));
      }
      content = std::string();
    }
    if (auto r = sys.refuse_links(root, to); !r) return std::unexpected(r.error());
    if (auto r = sys.refuse_links(root, atomic_temp_path(to)); !r) return std::unexpected(r.error());
    auto existing = sys.read_file(to);
    if (existing && *existing == *content) continue;
    if (auto w = sys.write_file_atomic(to, *content); !w) return std::unexpected(w.error());
    sys.set_owner_administrators(to);
    wrote = true;
  }
  return wrote ? LogonProfileOutcome::Written : LogonProfileOutcome::Unchanged;
}

}  // namespace cv::agent
