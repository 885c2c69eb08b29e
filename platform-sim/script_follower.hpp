#pragma once
// The script files the cross-process tests append to while an agent runs: each complete line
// runs once, in order, as it arrives.
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace cv::platform::sim {

// Follows the script at `path` (which may not exist yet) until `st` is stopped or `live` says
// no: every complete line goes to `execute`; `idle` waits a moment when nothing new is there.
void follow_script_lines(const std::filesystem::path& path, std::stop_token st, const std::function<bool()>& live,
                         const std::function<void(const std::string&)>& execute, const std::function<void()>& idle);

// Sleeps until `until` in steps of at most `poll`, calling `flush` (which keeps a driver's record
// current) before each; false once `st` is stopped.
bool idle_until(std::stop_token st, std::chrono::steady_clock::time_point until, std::chrono::milliseconds poll,
                const std::function<void()>& flush);

}  // namespace cv::platform::sim
