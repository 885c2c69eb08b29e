#pragma once
// Windows only: the agent's system services put together from the machine's network facts
// (Network List Manager, IP helper), its elevation test and cmd.exe, with the service pipe for
// everything the agent may not do itself.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/system_services.hpp"
#include "service/helper_client.hpp"

namespace cv::service {

// Runs the system's cmd.exe with `run.arguments` as its raw argument string, without a window,
// in `run.working_dir` when given, and waits for it: its exit code, or why it did not start.
std::expected<std::uint32_t, std::string> run_cmd_hidden(const CmdRun& run);

// The object behind the bundle's `system_services`: connects to the service pipe on first use.
std::shared_ptr<platform::SystemServices> make_win_system_services();

}  // namespace cv::service
