#include "config/paths.hpp"

namespace cv::config {
namespace fs = std::filesystem;

namespace {
fs::path temp_fallback() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "velmora" / "Corvane";
}

// An XDG base folder: the variable when it holds an absolute path, else HOME/<fallback>.
std::optional<fs::path> xdg_base(const EnvLookup& env, const char* var, const char* home_relative) {
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / home_relative;
  return std::nullopt;
}
}  // namespace

AgentPaths default_agent_paths(const EnvLookup& env) {
  auto config = xdg_base(env, "XDG_CONFIG_HOME", ".config");
  auto data = xdg_base(env, "XDG_DATA_HOME", ".local/share");
  if (!config || !data) {
    fs::path both = temp_fallback();
    return {both, both};
  }
  return {*config / "velmora" / "Corvane", *data / "velmora" / "Corvane"};
}

}  // namespace cv::config
