#pragma once
// The Windows objects as plain data: the lid backup, the task definition, the firewall tool's
// arguments, the network report, and the decisions about the service registration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/error.hpp"
#include "setup/system.hpp"

namespace cv::setup {

struct LidBackup {
  std::string scheme;  // braces removed; empty: the active scheme
  std::uint32_t ac = 0, dc = 0;
};
// The checked backup; errors are the details under "parsing <path>".
Result<LidBackup> parse_lid_backup(std::string_view text);
std::vector<std::string> lid_action_args(const std::string& scheme_arg, const std::string& verb, std::uint32_t value);
std::optional<std::string> parse_scheme_guid(std::string_view powercfg_output);

std::string xml_escape(std::string_view s);
std::string task_xml(const std::string& agent, const std::string& install_dir, const std::optional<std::string>& task_user);
// The document as schtasks reads it from a file: UTF-16LE with a byte order mark.
std::string task_xml_file_bytes(const std::string& xml);

std::vector<std::string> netsh_delete_rule_args();
std::vector<std::string> netsh_add_rule_args(const std::string& program, bool include_domain);

enum class NetworkCategory { Public = 0, Private = 1, Domain = 2, Unknown = 3 };
NetworkCategory network_category(std::uint32_t reported);
struct NetworkEntry {
  std::string name;
  NetworkCategory category = NetworkCategory::Unknown;
};
std::string network_report_json(const std::vector<NetworkEntry>& entries);

// The registered command line differs from the wanted one (ignoring ASCII case), so the
// existing service must be pointed at this install.
bool service_path_needs_correction(std::string_view registered, std::string_view wanted);
// A path whose access list lets users, authenticated users, interactive users or everyone
// write: a service or task running as an administrator must not start from there.
bool grants_write_to_users(const std::vector<AccessEntry>& entries);

// The machine data folder's access list: SYSTEM and Administrators full control, Users read,
// nothing inherited from the parent, so that no user can plant files where the service and the
// logon-screen agent write as SYSTEM.
inline constexpr const char* kMachineDataSddl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

}  // namespace cv::setup
