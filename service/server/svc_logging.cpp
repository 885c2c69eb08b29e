#include "service/server/svc_logging.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace cv::service {

std::optional<log::LogGuard> init_service_logging(std::string_view prefix, bool file_output, bool stderr_output,
                                                  const ServiceLogging& where) {
  const auto folder = where.data_dir / "logs";
  if (file_output) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      fmt::print(stderr, "cannot create log directory {}: {}\n", folder.string(), ec.message());
      file_output = false;
    } else if (where.check) {
      if (auto ok = where.check(where.data_dir, folder); !ok) {
        fmt::print(stderr, "log directory {} is not trusted: {}\n", folder.string(), ok.error());
        file_output = false;
      }
    }
  }
  if (!file_output && !stderr_output) return std::nullopt;
  log::LogSetup setup;
  setup.folder = folder;
  setup.stem = std::string(prefix);
  setup.level_text = "info";
  setup.clock = where.clock;
  setup.to_stderr = stderr_output;
  setup.to_file = file_output;
  setup.keep_days = kServiceLogKeepDays;
  setup.cleanup_prefix = std::string(prefix) + ".log.";
  // The service's end must not hang on its log: 100 ms to hand over, then 1 s for the writer.
  setup.release_limit = kServiceLogReleaseLimit;
  auto g = log::init_logging(setup);
  if (!g && file_output) {
    fmt::print(stderr, "{}\n", g.error().display());
    if (!stderr_output) return std::nullopt;
    setup.to_file = false;
    file_output = false;
    g = log::init_logging(setup);
  }
  if (!g) {
    fmt::print(stderr, "{}\n", g.error().display());
    return std::nullopt;
  }
  return std::move(*g);
}

}  // namespace cv::service
