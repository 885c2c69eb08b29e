#include "engine/log.hpp"

#include <spdlog/sinks/null_sink.h>

namespace cv::engine {

spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get("corvane_core::engine")) return existing;
    // Until the agent installs its sinks the engine logs where the default logger does.
    auto def = spdlog::default_logger();
    auto l = std::make_shared<spdlog::logger>("corvane_core::engine", def->sinks().begin(), def->sinks().end());
    l->set_level(def->level());
    spdlog::register_logger(l);
    return l;
  }();
  return *logger;
}

}  // namespace cv::engine
