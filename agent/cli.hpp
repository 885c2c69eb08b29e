#pragma once
// The agent program's command line and environment: the mode table, process ids, the port
// override, the UI pipe's name and the instance name derived from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/paths.hpp"

namespace cv::agent {

enum class Mode { Run, Version, Help, Send, Stop, AfterPid, LogonScreen, RegisterCamera, UnregisterCamera };

struct Invocation {
  Mode mode = Mode::Run;
  std::vector<std::string> paths;     // Send: every argument after "send"
  std::optional<std::uint32_t> pid;   // AfterPid: the second argument, when it parses
};

// What --help prints: one line per mode.
std::string_view usage_text();

// Only the first argument selects the mode, compared byte for byte; anything unknown runs the agent.
Invocation select_mode(const std::vector<std::string>& args);

// An optional "+" and one or more decimal digits whose value fits 32 bits unsigned.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// CORVANE_PORT: an optional "+" and decimal digits, 0 to 65535, nothing else around them.
std::optional<std::uint16_t> parse_port(std::string_view text);

inline constexpr std::string_view kDefaultUiPipe = "\\\\.\\pipe\\corvane-ui";
inline constexpr std::string_view kAgentMutex = "Global\\velmora-corvane-agent";

// CORVANE_PIPE: a value beginning with two backslashes is used as is, any other non-empty value
// gets \\.\pipe\ in front; otherwise the default pipe.
std::string ui_pipe_name(const config::EnvLookup& env);

// The default pipe keeps the plain name; another pipe appends "-" and its ASCII letters and digits.
std::string instance_mutex_name(std::string_view pipe_name);

// CORVANE_DATA_ROOT when set and not empty (then `default_folders` is false), else the per-user folders.
struct ChosenPaths {
  config::AgentPaths paths;
  bool default_folders = true;
};
ChosenPaths choose_agent_paths(const config::EnvLookup& env);

// The config's port after CORVANE_PORT; other values leave it.
void apply_port_override(config::Config& c, const config::EnvLookup& env);

}  // namespace cv::agent
