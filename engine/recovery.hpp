#pragma once
// Repairs of what a crashed run left behind: speakers it silenced and default microphones it
// changed. Each reads its small JSON file, applies what it can and deletes the file.
#include <filesystem>

namespace cv::platform {
class EndpointVolume;
class VirtualAudio;
}  // namespace cv::platform

namespace cv::engine {

// speaker-mute.json: {"devices":[{"id":…,"prev":bool,"volume":number?},…]} or one such object.
void restore_silenced_speakers(const std::filesystem::path& file, platform::EndpointVolume* volume);
// mic-default.json: {"console":…,"communications":…}.
void restore_default_mics(const std::filesystem::path& file, platform::VirtualAudio* audio);

}  // namespace cv::engine
