#pragma once
// The partner log exchange's file work: gathering the newest log tails to send, and storing the
// partner's files under safe names inside one folder. Both block and run on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/v1/update.pb.h"

namespace cv::updates {

inline constexpr std::string_view kLogsTarget = "corvane_core::engine::remote_logs";
inline constexpr std::uint64_t kMaxLogTotalBytes = 4194304;
inline constexpr std::uint64_t kMaxLogFileBytes = 786432;
inline constexpr std::size_t kMaxLogFiles = 10;
inline constexpr std::chrono::seconds kLogsRequestTimeout{30};

struct LogFile {
  std::string name;
  std::string content;  // valid UTF-8
  std::uint64_t size = 0;
  bool truncated = false;
  bool operator==(const LogFile&) const = default;
};

struct LogSource {
  std::filesystem::path folder;
  std::string prefix;  // put before each file name ("service/" for the machine-wide folder)
};

// "system-info.txt" first, then the tails of the newest files whose name holds ".log", newest
// first, within the per-file, total and count bounds. Links are never followed: a link named
// like a log could otherwise send any file of the machine to the partner.
std::vector<LogFile> gather_logs(const std::string& system_info, const std::vector<LogSource>& sources);

// The sources of this agent: its own log folder, then the machine-wide one when the
// environment names it and it is another folder.
std::vector<LogSource> log_sources(const std::filesystem::path& own_logs,
                                   const std::optional<std::filesystem::path>& program_data);

// Where a file of the partner named `name` is stored: the name split at "/", each component (empty
// ones too) made a safe name, so the path never leaves `folder`.
std::filesystem::path peer_log_path(const std::filesystem::path& folder, std::string_view name);

// The files of a partner's answer, their texts made valid UTF-8.
std::vector<LogFile> log_files_from_wire(const corvane::v1::LogsResponse& response);
// The answer to a request, this agent's files as the partner reads them.
corvane::v1::LogsResponse logs_response(std::uint32_t request_id, const std::vector<LogFile>& files);

// Stores each file under `folder`, its name split at "/" and every piece made a safe name, so
// nothing lands outside it. Stops at the first failure.
std::expected<void, std::string> save_peer_logs(const std::filesystem::path& folder, const std::vector<LogFile>& files);

// The next request id after `last`: 4294967295 goes to 1, so 0 is never used.
inline std::uint32_t next_logs_request_id(std::uint32_t last) { return last == UINT32_MAX ? 1 : last + 1; }

}  // namespace cv::updates
