#include "platform-sim/video/sim_video_driver.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform-sim/script_follower.hpp"

namespace cv::platform::sim {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto kPoll = 10ms;

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

SimVideoDriver::SimVideoDriver(std::shared_ptr<CaptureScript> capture, std::shared_ptr<PresenterScript> presenter,
                               std::shared_ptr<SimPowerControl> power, std::filesystem::path script,
                               std::filesystem::path record)
    : capture_(std::move(capture)), presenter_(std::move(presenter)), power_(power), script_(std::move(script)),
      record_(std::move(record)) {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

SimVideoDriver::~SimVideoDriver() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SimVideoDriver::run(std::stop_token st) {
  std::ofstream out(record_, std::ios::app);
  std::string last_state;
  const auto flush_record = [&] {
    std::string state;
    {
      std::lock_guard lk(capture_->mu);
      state = fmt::format("state stalled={} reopens={} shape={} damaged={}", capture_->stalled ? 1 : 0,
                          capture_->reopens, or_dash(capture_->shape), capture_->damage_encoded ? 1 : 0);
    }
    {
      std::lock_guard lk(presenter_->mu);
      state += fmt::format(" blocked={} shown_shape={} closes={}", presenter_->block_present ? 1 : 0,
                           or_dash(presenter_->shown_shape), presenter_->user_closes);
    }
    if (const auto power = power_.lock()) state += " awake=" + power->sim_awake_required();
    if (state != last_state) {
      out << state << '\n';
      last_state = state;
    }
    out.flush();
  };
  const auto idle_until = [&](steady::time_point until) { return sim::idle_until(st, until, kPoll, flush_record); };

  const auto execute = [&](const std::string& line) {
    const auto w = words(line);
    if (w.empty() || w[0].starts_with('#')) return;
    const auto bad = [&] { out << "error unreadable line: " << line << '\n'; };
    const auto& op = w[0];
    const std::string arg = w.size() == 2 ? w[1] : std::string();
    if (op == "capture" && (arg == "stall" || arg == "run")) {
      capture_->set_stalled(arg == "stall");
    } else if (op == "capture" && arg == "reopen") {
      capture_->reopen_with_new_shape();
    } else if (op == "encoder" && (arg == "damage" || arg == "heal" || arg == "unreadable")) {
      capture_->set_damaged(arg != "heal", arg == "unreadable");
    } else if (op == "present" && (arg == "block" || arg == "unblock")) {
      presenter_->set_blocking(arg == "block");
    } else if (op == "viewer" && arg == "close") {
      presenter_->user_close();
    } else if (op == "lid" && (arg == "close" || arg == "open")) {
      const auto power = power_.lock();
      if (!power) {
        out << "error no simulated power facility for: " << line << '\n';
        return;
      }
      power->sim_emit(arg == "close" ? PowerEvent::LidClosed : PowerEvent::LidOpened);
    } else if (op == "sleep" && w.size() == 2) {
      unsigned ms = 0;
      const auto r = std::from_chars(arg.data(), arg.data() + arg.size(), ms);
      if (r.ec != std::errc{} || r.ptr != arg.data() + arg.size()) return bad();
      idle_until(steady::now() + std::chrono::milliseconds(ms));
    } else if (op == "mark" && w.size() >= 2) {
      flush_record();
      out << "mark " << line.substr(line.find(w[1])) << '\n';
    } else {
      return bad();
    }
    flush_record();
  };

  // Follow the script as the test appends to it; only complete lines run.
  follow_script_lines(
      script_, st, [] { return true; }, execute, [&] { idle_until(steady::now() + kPoll); });
  flush_record();
}

std::unique_ptr<SimVideoDriver> video_driver_from_environment(const Platform& platform,
                                                              const std::filesystem::path& data_dir) {
  const char* script = std::getenv(kSimVideoScriptVariable);
  if (!script || !*script) return nullptr;
  const auto video = std::dynamic_pointer_cast<SimCodecBackend>(platform.video);
  if (!video) return nullptr;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  return std::make_unique<SimVideoDriver>(video->capture_script(), video->presenter_script(),
                                          std::dynamic_pointer_cast<SimPowerControl>(platform.power), script,
                                          data_dir / kSimVideoRecordFile);
}

}  // namespace cv::platform::sim
