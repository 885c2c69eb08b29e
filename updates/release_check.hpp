#pragma once
// The release check: reading the update endpoint's latest.json, and the state that the engine
// keeps about it (schedule, running check, found release, last error).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web_client.hpp"

namespace cv::updates {

struct ReleaseInfo {
  std::string version;  // the tag without its leading "v"/"V" characters
  std::string url;      // the release page ("https://" only), else the download page
  std::string notes;
  bool operator==(const ReleaseInfo&) const = default;
};

// One check's result: an error text, or no newer release (neither set), or a newer release.
struct CheckResult {
  std::optional<std::string> error;
  std::optional<ReleaseInfo> release;

  static CheckResult failed(std::string text) { return {std::move(text), std::nullopt}; }
  static CheckResult nothing_newer() { return {}; }
  static CheckResult found(ReleaseInfo r) { return {std::nullopt, std::move(r)}; }
  bool operator==(const CheckResult&) const = default;
};

// Where the check asks and what it falls back to; the hosts are set when the agent is built.
struct ReleaseEndpoints {
  std::string latest_url;     // https://<update host>/downloads/corvane/latest.json
  std::string download_page;  // https://<web host>/apps/corvane.php#download
  static ReleaseEndpoints built_in();
};

// The answer's status and body against the own version text.
CheckResult read_release_answer(std::uint16_t status, std::string_view body, std::string_view own_version,
                                std::string_view download_page);

// The blocking check: one GET of the release document, then `read_release_answer`.
CheckResult fetch_latest_release(platform::WebClient& web, const ReleaseEndpoints& endpoints,
                                 std::string_view own_version);

struct ReleaseCheckState {
  using Instant = std::chrono::steady_clock::time_point;
  bool check_running = false;
  std::optional<Instant> last_check_started;
  std::optional<std::uint64_t> last_checked_unix_ms;
  std::optional<ReleaseInfo> available_release;
  std::optional<std::string> check_error;

  static constexpr std::chrono::seconds kFirstCheckAfter{30};
  static constexpr std::chrono::seconds kCheckPeriod{86400};

  // Whether the engine tick starts a check now.
  bool auto_check_due(bool check_automatically, Instant engine_started, Instant now) const;
  // Marks a check as started; false (and nothing changes) when one is running.
  bool begin(Instant now);
  // Takes a finished check's result; returns the release to announce to the UI, which is only
  // a newly found (or changed) one.
  std::optional<ReleaseInfo> finish(CheckResult result, std::uint64_t wall_unix_ms);
};

}  // namespace cv::updates
