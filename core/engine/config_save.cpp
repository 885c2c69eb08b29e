#include "core/config/config_file.hpp"
#include "core/engine/log.hpp"
#include "core/engine/ops.hpp"

namespace cv::engine {

std::expected<void, std::string> save_config(Engine& e) {
  if (e.logon_mode) return {};  // the logon screen's copy is adjusted in memory and never written
  const auto path = config::config_file_path(e.paths);
  auto r = config::write_config_file(e.config, path);
  if (r) return {};
  std::string text = r.error().display();
  log().error("saving config failed: {}", text);
  if (e.save_error_sink && !*e.save_error_sink) *e.save_error_sink = text;
  return std::unexpected(std::move(text));
}

}  // namespace cv::engine
