#pragma once
// The virtual camera, as far as the engine core reaches it.

namespace cv::platform {

class VirtualCamera {
public:
  virtual ~VirtualCamera() = default;
  // True when the system offers virtual cameras and the camera registration exists.
  virtual bool is_supported() const = 0;
};

}  // namespace cv::platform
