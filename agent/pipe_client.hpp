#pragma once
// The command-line client of `send` and `stop`: one request on the UI pipe, its reply turned
// into the exit code (0 accepted, 1 any failure, 2 `send` without a path).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::agent {

inline constexpr auto kClientReplyLimit = std::chrono::seconds(10);
inline constexpr std::string_view kSendUsage = "usage: corvane-agent send <path>...\n";

// The request line with its line feed: keys in byte order, compact, id 1. Present paths mean
// `send_files`, absent means `shutdown_agent`.
std::string build_request_line(const std::optional<std::vector<std::string>>& paths);

// The absolute canonical form of an existing path, else the argument exactly as typed.
std::string canonical_argument(const std::string& arg);

// What one line read from the pipe decides: nothing (a push, another id, not JSON), or the
// exit code with the text for standard error.
struct ReplyOutcome {
  int code = 1;
  std::optional<std::string> message;
};
std::optional<ReplyOutcome> judge_reply_line(std::string_view line);

// Runs the client on a runtime of its own.
int run_pipe_client(const std::optional<std::vector<std::string>>& paths);

}  // namespace cv::agent
