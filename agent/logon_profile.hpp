#pragma once
// One update of the logon-screen profile from the user's folders, over the few system calls it
// makes; Windows gives the real ones (logon_win.cpp), a test its own.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "net/identity.hpp"

namespace cv::agent {

enum class LogonProfileOutcome { Unchanged, Written, Disabled };
const char* outcome_name(LogonProfileOutcome o);

enum class ProfilePathKind { Missing, Link, Directory, File };

struct LogonProfileSystem {
  std::filesystem::path machine_data_dir;
  // Links in the way from `base` down to `path`: the text of the first one.
  std::function<std::expected<void, std::string>(const std::filesystem::path& base, const std::filesystem::path& path)>
      refuse_links;
  // What is at the path, without following it.
  std::function<std::expected<ProfilePathKind, std::string>(const std::filesystem::path&)> inspect;
  std::function<std::expected<bool, std::string>(const std::filesystem::path&)> owned_by_system_or_admins;
  // Removes the path with everything below it, a link as the link; false when nothing was there.
  std::function<std::expected<bool, std::string>(const std::filesystem::path&)> remove_tree;
  // Creates the root (its parents as needed) owned by Administrators, with a protected access
  // list of SYSTEM and Administrators only; fails when the root exists.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> create_root;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> create_directories;
  std::function<std::expected<config::Config, std::string>(const std::filesystem::path&)> load_config;
  // Whether the path's metadata can be read.
  std::function<bool(const std::filesystem::path&)> exists;
  // The user's identity in the user's scope, created when missing as the user's agent does.
  std::function<std::expected<net::Identity, std::string>(const std::filesystem::path&)> load_user_identity;
  // The profile's copy in the machine scope; nothing when missing or unreadable.
  std::function<std::optional<net::Identity>(const std::filesystem::path&)> load_profile_identity;
  std::function<std::expected<void, std::string>(const net::Identity&, const std::filesystem::path&)> save_profile_identity;
  // A missing file gives errc::no_such_file_or_directory.
  std::function<std::expected<std::string, std::error_code>(const std::filesystem::path&)> read_file;
  // Through the temporary sibling (extension "tmp"), renamed over the target.
  std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::string&)> write_file_atomic;
  // A failure is logged and ignored.
  std::function<void(const std::filesystem::path&)> set_owner_administrators;
};

// The profile root below the machine data folder.
std::filesystem::path logon_profile_root(const std::filesystem::path& machine_data_dir);

std::expected<LogonProfileOutcome, std::string> prepare_logon_profile_on(const LogonProfileSystem& sys,
                                                                         const config::AgentPaths& source);

}  // namespace cv::agent
