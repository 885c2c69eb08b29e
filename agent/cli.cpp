#include "agent/cli.hpp"

#include <cctype>
#include <limits>

namespace cv::agent {

std::string_view usage_text() {
  return "usage:\n"
         "  corvane-agent                        run the agent\n"
         "  corvane-agent send <path>...         send files to the partner through the running agent\n"
         "  corvane-agent stop                   end the running agent\n"
         "  corvane-agent --after-pid <pid>      run the agent once that process has ended\n"
         "  corvane-agent --logon-screen         run the agent of the logon screen\n"
         "  corvane-agent --register-camera      register the virtual camera\n"
         "  corvane-agent --unregister-camera    remove the virtual camera\n"
         "  corvane-agent --version | --help\n";
}

Invocation select_mode(const std::vector<std::string>& args) {
  Invocation inv;
  if (args.empty()) return inv;
  const std::string& a = args[0];
  if (a == "-V" || a == "--version") {
    inv.mode = Mode::Version;
  } else if (a == "-h" || a == "--help" || a == "/?") {
    inv.mode = Mode::Help;
  } else if (a == "send") {
    inv.mode = Mode::Send;
    inv.paths.assign(args.begin() + 1, args.end());
  } else if (a == "stop" || a == "--stop") {
    inv.mode = Mode::Stop;
  } else if (a == "--after-pid") {
    inv.mode = Mode::AfterPid;
    if (args.size() > 1) inv.pid = parse_pid(args[1]);
  } else if (a == "--logon-screen") {
    inv.mode = Mode::LogonScreen;
  } else if (a == "--register-camera") {
    inv.mode = Mode::RegisterCamera;
  } else if (a == "--unregister-camera") {
    inv.mode = Mode::UnregisterCamera;
  }
  return inv;
}

namespace {
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;  // also keeps long runs of digits from overflowing
  }
  return v;
}
}  // namespace

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto v = parse_unsigned(text, 65535);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::string ui_pipe_name(const config::EnvLookup& env) {
  auto v = env("CORVANE_PIPE");
  if (!v || v->empty()) return std::string(kDefaultUiPipe);
  if (v->size() > 1 && v->starts_with("\\\\")) return *v;
  return "\\\\.\\pipe\\" + *v;
}

std::string instance_mutex_name(std::string_view pipe_name) {
  std::string name(kAgentMutex);
  if (pipe_name == kDefaultUiPipe) return name;
  name += '-';
  for (char c : pipe_name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
  }
  return name;
}

ChosenPaths choose_agent_paths(const config::EnvLookup& env) {
  if (auto root = env("CORVANE_DATA_ROOT"); root && !root->empty()) {
    return {config::paths_from_root(*root), false};
  }
  return {config::default_agent_paths(env), true};
}

void apply_port_override(config::Config& c, const config::EnvLookup& env) {
  auto v = env("CORVANE_PORT");
  if (!v) return;
  if (auto port = parse_port(*v)) c.network.port = *port;
}

}  // namespace cv::agent
