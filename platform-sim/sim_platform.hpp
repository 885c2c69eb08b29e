#pragma once
// The stand-in bundle of the native build: a simulated desktop with one 1920x1080 screen, its
// cursor, input capture and injector; no virtual display, cable or camera, software codecs,
// and a sealed secret store of the given scope.
#include <filesystem>

#include "platform/platform.hpp"

namespace cv::platform::sim {

// `key_dir` holds the secret store's key files. With a `data_dir` the bundle gets the simulated
// display system of that folder (its screens are the desktop's) and the lid override over its
// power schemes; without one, no virtual display.
Platform build_sim_platform(const std::filesystem::path& key_dir, bool local_machine = false,
                            const std::filesystem::path& data_dir = {});

}  // namespace cv::platform::sim
