// corvane-config: looks at the agent's settings the way the agent itself does.
//   corvane-config show   resolve the folders (CORVANE_DATA_ROOT first), load config.toml
//                         (defaults when missing), save it, print the effective settings as JSON
#include "base/clock.hpp"
#include "config/config_file.hpp"
#include "config/json_form.hpp"
#include "config/paths.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

namespace {
int usage() {
  std::fputs("usage: corvane-config show\n", stderr);
  return 2;
}

int show() {
  using namespace cv::config;
  const AgentPaths paths = resolve_agent_paths();
  const auto file = config_file_path(paths);
  LoadResult loaded = load_config_or_defaults(file, cv::SystemClock::instance());
  if (loaded.error) fmt::print(stderr, "{}\n", loaded.warning_text());

  Config cfg = corrected(std::move(loaded.config), CorrectionPoint::Start, device_name(process_env()));
  int rc = 0;
  if (auto saved = write_config_file(cfg, file); !saved) {
    fmt::print(stderr, "saving config failed: {}\n", saved.error().display());
    rc = 1;
  }
  fmt::print("{}\n", config_to_json(cfg).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return rc;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  if (std::string_view(argv[1]) == "show") return show();
  return usage();
}
