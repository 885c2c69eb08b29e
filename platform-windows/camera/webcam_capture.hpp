#pragma once
// The PC's webcams on Media Foundation: the video capture devices without our own virtual
// camera, and a reader thread ("webcam", its own multithreaded apartment) that lets the source
// reader convert the chosen native type to RGB32 and delivers top-down BGRA pictures.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/camera_capture.hpp"

struct IMFSample;

namespace cv::platform::win::camera {

// A failed Windows call as "{step}: {text}", the text from the thread's error information when
// there is one, else the system's message for the HRESULT, followed by the code.
PlatformError hresult_error(std::string_view step, HRESULT hr);

// The pixels of one sample as top-down rows of width x 4 bytes; none when its buffer cannot be
// had or locked, or holds less than the picture (such a picture is dropped, not sent as black).
// `bottom_up` is how a plainly locked buffer lies; a 2D buffer tells it by its pitch.
std::optional<std::vector<std::uint8_t>> picture_from_sample(IMFSample* sample, std::uint32_t width,
                                                             std::uint32_t height, bool bottom_up);

class WinCameraCapture final : public CameraCapture {
public:
  std::expected<std::vector<CameraDevice>, PlatformError> list_cameras() const override;
  std::expected<OpenedWebcam, PlatformError> open_webcam(const std::optional<std::string>& device, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t fps,
                                                         Sink<VideoFrame> pictures) override;
};

}  // namespace cv::platform::win::camera
