#pragma once
// Which app uses a webcam now, from Windows' privacy records of camera access (the consent
// store): one entry per app that asked for a camera, with the times it last started and stopped
// using one. The registry reads around it are in consent_store.cpp; this part is kept free of
// Windows headers so that the native build tests it too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::platform::win::camera {

// One app's entry: its key's name and its two times (none where the value is missing or is not
// a 64-bit number).
struct ConsentEntry {
  std::string name;
  std::optional<std::uint64_t> last_used_start;
  std::optional<std::uint64_t> last_used_stop;
};

// The key below the webcam's records that holds the programs that are not packaged apps.
inline constexpr std::string_view kNonPackagedKey = "NonPackaged";

// What the user reads for a packaged app: its package name before the first "_" (the publisher
// id follows it).
std::string packaged_app_label(std::string_view key_name);
// What the user reads for a program: its file name, after the last "#" (the key name is its path
// with "#" for "\"); none for the agent itself, which opens cameras for the partner.
std::optional<std::string> program_label(std::string_view key_name);

// The app that uses a webcam now: of the entries started and not stopped since, the one started
// last, packaged apps before programs; a later entry wins only with a strictly later start.
// `packaged` may hold the programs' key itself, which is passed over.
std::optional<std::string> camera_consumer(const std::vector<ConsentEntry>& packaged,
                                           const std::vector<ConsentEntry>& programs);

}  // namespace cv::platform::win::camera
