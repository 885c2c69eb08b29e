#include "config/paths.hpp"

namespace cv::config {
namespace fs = std::filesystem;

AgentPaths paths_from_root(const fs::path& root) { return {root / "config", root / "data"}; }

AgentPaths default_agent_paths() { return default_agent_paths(process_env()); }

AgentPaths resolve_agent_paths() { return resolve_agent_paths(process_env()); }

AgentPaths resolve_agent_paths(const EnvLookup& env) {
  if (auto root = env("CORVANE_DATA_ROOT"); root && !root->empty())
    return paths_from_root(fs::path(std::u8string(root->begin(), root->end())));
  return default_agent_paths(env);
}

std::expected<void, std::error_code> create_agent_dirs(const AgentPaths& p) {
  for (const fs::path& dir : {p.config_dir, p.data_dir, logs_dir_path(p)}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
  }
  return {};
}

fs::path config_file_path(const AgentPaths& p) { return p.config_dir / "config.toml"; }
fs::path peers_file_path(const AgentPaths& p) { return p.config_dir / "peers.toml"; }
fs::path identity_file_path(const AgentPaths& p) { return p.config_dir / "identity.bin"; }
fs::path logs_dir_path(const AgentPaths& p) { return p.data_dir / "logs"; }
fs::path updates_dir_path(const AgentPaths& p) { return p.data_dir / "Updates"; }
fs::path topology_file_path(const AgentPaths& p) { return p.data_dir / "topology.json"; }

}  // namespace cv::config
