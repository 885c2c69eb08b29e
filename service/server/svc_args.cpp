#include "service/server/svc_args.hpp"

#include <fmt/format.h>

#include <charconv>

namespace cv::service {

std::expected<ServiceMode, std::string> scan_service_args(const std::vector<std::string>& args) {
  if (args.empty()) return mode::Service{};
  const std::string& first = args[0];
  if (first == "-V" || first == "--version") return mode::Version{};
  if (first == "-h" || first == "--help" || first == "/?") return mode::Help{};
  if (first == "--helper") return mode::Helper{{args.begin() + 1, args.end()}};
  if (first == "--console") {
    mode::Console c;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--no-sas") {
        c.no_sas = true;
      } else if (args[i] == "--no-agent") {
        c.no_agent = true;
      } else if (args[i] == "--no-helper") {
        c.no_helper = true;
      } else {
        return std::unexpected(fmt::format("unknown option '{}'", args[i]));
      }
    }
    return c;
  }
  return std::unexpected(fmt::format("unknown argument '{}'", first));
}

std::string service_usage_text() {
  const auto two = [](std::string_view a, std::string_view b) { return fmt::format("{:<39}{}", a, b); };
  const std::string lines[] = {
      two("corvane-service.exe", "run as Windows service (started by the SCM)"),
      two("corvane-service.exe --console", "run the service logic in the foreground (needs SYSTEM,"),
      two("", "e.g. `psexec -s -w <dir> corvane-service.exe --console`)"),
      two("    --no-sas", "never call SendSAS (Ctrl+Alt+Del requests are refused)"),
      two("    --no-agent", "do not start/watch the agent"),
      two("    --no-helper", "do not start the secure-desktop helper"),
      "corvane-service.exe --helper [--user-sid S-1-5-...] [--parent-pid N] [--pipe NAME]",
      two("", "secure-desktop helper (started by the service)"),
      "corvane-service.exe --version | --help",
  };
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::string service_version_text() { return fmt::format("corvane-service {}\n", kServiceVersion); }

namespace {

std::optional<std::uint32_t> parse_pid(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t out = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  if (r.ec != std::errc{} || r.ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

std::expected<HelperArgs, std::string> parse_helper_args(const std::vector<std::string>& args) {
  HelperArgs out;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& opt = args[i];
    if (opt != "--pipe" && opt != "--user-sid" && opt != "--parent-pid") {
      return std::unexpected(fmt::format("unknown helper argument '{}'", opt));
    }
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", opt));
    const std::string& value = args[i + 1];
    if (opt == "--pipe") {
      out.pipe = value;
    } else if (opt == "--user-sid") {
      if (!is_plain_sid(value)) return std::unexpected(fmt::format("invalid SID '{}'", value));
      out.user_sid = value;
    } else {
      const auto pid = parse_pid(value);
      if (!pid) return std::unexpected(fmt::format("invalid pid '{}'", value));
      out.parent_pid = *pid;
    }
  }
  return out;
}

}  // namespace cv::service
