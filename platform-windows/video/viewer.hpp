#pragma once
// The viewer window: a thread of its own ("cv-video-window") with the window and its D3D11
// renderer, driven from other threads through the presenter.
#include <memory>

#include "platform/video_backend.hpp"

struct ID3D11Device;

namespace cv::platform::win::video {

// Starts the window thread and waits for its set-up. Without a device the window makes its
// own on the default adapter.
std::expected<std::unique_ptr<VideoPresenter>, PlatformError> start_video_window(const ViewerPlacement& placement,
                                                                                 ID3D11Device* device);

}  // namespace cv::platform::win::video
