#include "net/log.hpp"

namespace cv::net {

namespace {
std::shared_ptr<spdlog::logger> named(const char* name) {
  if (auto l = spdlog::get(name)) return l;
  auto l = spdlog::default_logger()->clone(name);
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return l;
}
}  // namespace

std::shared_ptr<spdlog::logger> socket_log() { return named("corvane_net::socket"); }
std::shared_ptr<spdlog::logger> quic_log() { return named("corvane_net::quic"); }

}  // namespace cv::net
