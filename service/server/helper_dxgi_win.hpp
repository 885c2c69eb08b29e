#pragma once
// Desktop duplication of the input desktop's output into a ring of three shared keyed-mutex
// textures that the agent opens by name.
#include <expected>
#include <memory>
#include <string>

#include "service/server/helper_capture.hpp"

namespace cv::service::win {

std::expected<std::unique_ptr<CaptureSession>, std::string> open_secure_duplication(const request::SecureStart& rect,
                                                                                  const std::string& name_prefix,
                                                                                  const std::string& texture_sddl);

}  // namespace cv::service::win
