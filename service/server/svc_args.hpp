#pragma once
// The command line of the service program: its modes, the usage and version texts, and the
// arguments of the secure-desktop helper.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.hpp"

namespace cv::service {

inline constexpr std::string_view kServiceVersion = "0.2.1";
inline constexpr std::string_view kServiceName = "CorvaneService";
inline constexpr std::string_view kDefaultHelperPipe = "\\\\.\\pipe\\corvane-helper";

namespace mode {
struct Service { bool operator==(const Service&) const = default; };
struct Helper {
  std::vector<std::string> args;  // everything after --helper
  bool operator==(const Helper&) const = default;
};
struct Console {
  bool no_sas = false, no_agent = false, no_helper = false;
  bool operator==(const Console&) const = default;
};
struct Version { bool operator==(const Version&) const = default; };
struct Help { bool operator==(const Help&) const = default; };
}  // namespace mode

using ServiceMode = std::variant<mode::Service, mode::Helper, mode::Console, mode::Version, mode::Help>;

// Only the first argument chooses; it is compared exactly (case matters).
std::expected<ServiceMode, std::string> scan_service_args(const std::vector<std::string>& args);

// Nine lines joined by line feeds, no line feed after the last.
std::string service_usage_text();
// "corvane-service 0.2.1\n"
std::string service_version_text();

struct HelperArgs {
  std::string pipe = std::string(kDefaultHelperPipe);
  std::optional<std::string> user_sid;
  std::optional<std::uint32_t> parent_pid;
  bool operator==(const HelperArgs&) const = default;
};

// The arguments after --helper; the first fault ends the walk with its message.
std::expected<HelperArgs, std::string> parse_helper_args(const std::vector<std::string>& args);

// The string SIDs the pipe and texture descriptors accept.
using ::cv::is_plain_sid;

}  // namespace cv::service
