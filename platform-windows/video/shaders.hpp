#pragma once
// The viewer's shaders: one quad drawn from its vertex index, textured.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace cv::platform::win::video {

extern const std::string_view kViewerShaderSource;

// D3DCompile of one entry point ("vs_main"/"vs_5_0", "ps_main"/"ps_5_0"). Unsupported when the
// system has no shader compiler.
std::expected<std::vector<std::uint8_t>, PlatformError> compile_viewer_shaders(const char* entry, const char* target);

}  // namespace cv::platform::win::video
