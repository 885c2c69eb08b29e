#pragma once
// The engine's log target. Messages are English; fields follow the message as key=value.
#include <memory>

#include <spdlog/spdlog.h>

namespace cv::engine {

// The logger of target "corvane_core::engine" (created on first use).
spdlog::logger& log();

}  // namespace cv::engine
