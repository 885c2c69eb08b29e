#pragma once
// The agent's two folders and the fixed names derived from them.
#include "config/config.hpp"

#include <expected>
#include <filesystem>
#include <system_error>

namespace cv::config {

struct AgentPaths {
  std::filesystem::path config_dir;  // config.toml, peers.toml, identity.bin
  std::filesystem::path data_dir;    // logs, Updates, topology.json and other state
  bool operator==(const AgentPaths&) const = default;
};

// root/"config" and root/"data", the root used as given.
AgentPaths paths_from_root(const std::filesystem::path& root);

// The per-user folders. Windows: %APPDATA%\velmora\Corvane and %LOCALAPPDATA%\velmora\Corvane;
// elsewhere $XDG_CONFIG_HOME and $XDG_DATA_HOME (default ~/.config and ~/.local/share) with
// velmora/Corvane. Without them, both are <temp>/velmora/Corvane. Never fails.
AgentPaths default_agent_paths();
AgentPaths default_agent_paths(const EnvLookup& env);

// CORVANE_DATA_ROOT when it is set and not empty, else the per-user folders.
AgentPaths resolve_agent_paths();
AgentPaths resolve_agent_paths(const EnvLookup& env);

// Creates config_dir, data_dir and data_dir/logs; the first failure stops and is returned.
std::expected<void, std::error_code> create_agent_dirs(const AgentPaths& p);

std::filesystem::path config_file_path(const AgentPaths& p);
std::filesystem::path peers_file_path(const AgentPaths& p);
std::filesystem::path identity_file_path(const AgentPaths& p);
std::filesystem::path logs_dir_path(const AgentPaths& p);
std::filesystem::path updates_dir_path(const AgentPaths& p);
std::filesystem::path topology_file_path(const AgentPaths& p);

}  // namespace cv::config
