#pragma once
// Stand-ins for the facilities the engine core calls. They keep the state a real machine would
// have (screens, devices, the virtual display, idle time) and change it the way the real
// facility would; the `sim_*` operations play the machine's side (a monitor plugged in, the lid
// closed) for demos and tests.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "display/lid_override.hpp"
#include "platform-sim/call_log.hpp"
#include "platform/display_control.hpp"
#include "platform/input_capture.hpp"
#include "platform/power.hpp"
#include "platform/screen_source.hpp"
#include "platform/system_info.hpp"
#include "platform/video_backend.hpp"
#include "platform/virtual_camera.hpp"

namespace cv::platform::sim {

// A watched source: the facility's side of a sink, dropped once the sink refuses.
template <class T>
class Watchers {
public:
  void add(Sink<T> s) {
    std::lock_guard lk(mu_);
    sinks_.push_back(std::move(s));
  }
  void emit(const T& item) {
    std::lock_guard lk(mu_);
    std::erase_if(sinks_, [&](Sink<T>& s) { return !s(item); });
  }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return sinks_.size();
  }

private:
  mutable std::mutex mu_;
  std::vector<Sink<T>> sinks_;
};

class SimScreenSource final : public ScreenSource {
public:
  explicit SimScreenSource(std::vector<ScreenInfo> screens) : screens_(std::move(screens)) {}
  std::vector<ScreenInfo> screens() const override;
  std::expected<void, PlatformError> watch(Sink<ScreenChange> sink) override;

  void sim_set_screens(std::vector<ScreenInfo> screens);  // notifies the watchers
  void sim_fail_watch(bool fail) { fail_watch_ = fail; }
  std::size_t sim_watchers() const { return watchers_.count(); }

private:
  mutable std::mutex mu_;
  std::vector<ScreenInfo> screens_;
  std::atomic<bool> fail_watch_{false};
  Watchers<ScreenChange> watchers_;
};

class SimPowerControl final : public PowerControl {
public:
  SimPowerControl() = default;
  // With a power scheme store the lid override works on it, its backup at `lid_backup`.
  SimPowerControl(std::shared_ptr<display::PowerSchemes> schemes, std::filesystem::path lid_backup)
      : schemes_(std::move(schemes)), lid_backup_(std::move(lid_backup)) {}
  std::expected<void, PlatformError> start_power_watcher(Sink<PowerEvent> sink) override;
  std::expected<void, PlatformError> set_lid_action(bool do_nothing) override;
  // As the thread execution state of the machine: continuous, with the system and the
  // display required while on.
  void set_keep_awake(bool on) override { keep_awake_ = on; }
  void sim_emit(PowerEvent e) { watchers_.emit(e); }
  void sim_fail_watch(bool fail) { fail_watch_ = fail; }
  bool sim_keep_awake() const { return keep_awake_; }
  // What the machine is asked to keep up: "system+display", or "-" for nothing.
  std::string sim_awake_required() const { return keep_awake_ ? "system+display" : "-"; }

private:
  std::shared_ptr<display::PowerSchemes> schemes_;
  std::filesystem::path lid_backup_;
  std::atomic<bool> fail_watch_{false};
  std::atomic<bool> keep_awake_{false};
  Watchers<PowerEvent> watchers_;
};

class SimDisplayControl final : public DisplayControl {
public:
  explicit SimDisplayControl(bool driver_installed, std::shared_ptr<CallLog> log = nullptr)
      : installed_(driver_installed), log_(std::move(log)) {}
  bool virtual_display_status() override { return installed_; }
  std::expected<void, PlatformError> disable_virtual_display() override;
  bool sim_virtual_monitor_on() const { return monitor_on_; }
  void sim_set_virtual_monitor_on(bool on) { monitor_on_ = on; }

private:
  bool installed_;
  std::shared_ptr<CallLog> log_;
  std::atomic<bool> monitor_on_{false};
};

class SimVirtualCamera final : public VirtualCamera {
public:
  explicit SimVirtualCamera(bool supported) : supported_(supported) {}
  bool is_supported() const override { return supported_; }

private:
  bool supported_;
};

// Software codecs only, as a machine without hardware encoders reports them.
class SimVideoBackend final : public VideoBackend {
public:
  SimVideoBackend(CodecReport encoder, CodecReport decoder) : enc_(std::move(encoder)), dec_(std::move(decoder)) {}
  CodecReport encoder_capabilities() override { return enc_; }
  CodecReport decoder_capabilities() override { return dec_; }

private:
  CodecReport enc_, dec_;
};

class SimInputCapture final : public InputCapture {
public:
  explicit SimInputCapture(std::shared_ptr<CallLog> log = nullptr) : log_(std::move(log)) {}
  void stop() override;
  bool sim_running() const { return running_; }
  void sim_set_running(bool r) { running_ = r; }

private:
  std::shared_ptr<CallLog> log_;
  std::atomic<bool> running_{false};
};

// Idle time follows the injected clock from the last (real or simulated) input; a nudge is an
// input like any other and is recorded as the two key events it consists of.
class SimSystemInfo final : public SystemInfo {
public:
  explicit SimSystemInfo(const Clock& clock, std::shared_ptr<CallLog> log = nullptr);
  std::optional<std::chrono::milliseconds> idle_ms() const override;
  std::expected<void, PlatformError> nudge_input() override;
  // Looks for a Teams process among this machine's processes.
  bool teams_running() const override;

  void sim_user_input();  // the user touched this machine
  void sim_refuse_idle_query(bool refuse) { refuse_idle_ = refuse; }
  // Overrides the process scan (tests on a machine that may or may not run Teams).
  void sim_set_teams_running(std::optional<bool> running);

private:
  const Clock& clock_;
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  Clock::steady::time_point last_input_;
  std::optional<bool> teams_override_;
  std::atomic<bool> refuse_idle_{false};
};

// True when one of the process names (as the system lists them) is a Teams client.
bool is_teams_process_name(std::string_view name);

}  // namespace cv::platform::sim
