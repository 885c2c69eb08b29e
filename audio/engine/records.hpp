#pragma once
// The records that let a later start undo what the audio routes changed on the laptop: the
// speaker levels before they were silenced and the default microphones before the virtual one
// took over. Written compactly, keys in ascending order.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.hpp"

namespace cv::audio {

inline constexpr std::string_view kSpeakerRecord = "speaker-mute.json";
inline constexpr std::string_view kMicRecord = "mic-default.json";

// The bounds of what the records hold. An endpoint id is a device interface path (at most 512
// bytes, as the settings hold it); a machine has a few speakers, not hundreds.
inline constexpr std::size_t kMaxRecordIdBytes = 512;
inline constexpr std::size_t kMaxSpeakerEntries = 64;
// The largest records a start reads: 64 entries of the largest id take some 37 KiB, two ids
// some 1.1 KiB. A larger file is kept aside unread.
inline constexpr std::uint64_t kMaxSpeakerRecordBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxMicRecordBytes = 4 * 1024;

// {"devices":[{"id":…,"prev":bool,"volume":number|null},…]}
std::string speaker_record_json(const std::vector<platform::EndpointLevel>& levels);
// Entries without a text "id" or a boolean "prev", or with an id past its bound or with a control
// character, are skipped, and entries past kMaxSpeakerEntries; an older form with one such object
// at the top is read too. Not JSON, or not an object: an error.
std::expected<std::vector<platform::EndpointLevel>, std::string> parse_speaker_record(std::string_view text);

// {"communications":…|null,"console":…|null}
std::string mic_record_json(const platform::MicDefaults& d);
// An id past its bound, or with a control character, is read as none.
std::expected<platform::MicDefaults, std::string> parse_mic_record(std::string_view text);

// Moves an unreadable record aside ("<name>.bad") so that it is neither lost nor read again.
std::filesystem::path keep_aside(const std::filesystem::path& file);

}  // namespace cv::audio
