#pragma once
// The laptop's side: applies the PC's input stream to the injector, keeps the lock keys in step
// and reports EdgeHit when the user pushes the pointer back across the shared edge. It sends
// nothing itself; operations return the events for the engine to queue back to the PC.
#include <cstdint>
#include <memory>
#include <vector>

#include "corvane/v1/input.pb.h"
#include "input/layout.hpp"
#include "input/screen.hpp"
#include "platform/input_injector.hpp"
#include "platform/screen_source.hpp"

namespace cv::input {

// Lock-key usages.
constexpr std::uint16_t kCapsLock = 57, kNumLock = 83, kScrollLock = 71;

enum class InjectPhase : std::uint8_t { Idle, MotionPending, Inactive };

class InjectState {
public:
  InjectState(std::shared_ptr<platform::InputInjector> injector, std::shared_ptr<platform::ScreenSource> screens,
              const DeviceId& local_device, const DeviceId& partner_device);

  std::vector<corvane::v1::InputEvent> apply_peer_input(const corvane::v1::InputEvent& event);
  // The deferred second edge check of the last relative motion (the engine's input tick).
  std::vector<corvane::v1::InputEvent> flush_motion();
  std::vector<corvane::v1::InputEvent> check_edge_exit(std::int32_t dx, std::int32_t dy, std::uint64_t ts_us);

  void set_layout(ScreenLayout layout) { layout_ = std::move(layout); }
  InjectPhase phase() const { return phase_; }
  // Input from the partner is being injected here.
  bool active() const { return phase_ != InjectPhase::Inactive; }
  platform::InputInjector& injector() { return *injector_; }

private:
  std::vector<Screen> screens() const;

  InjectPhase phase_ = InjectPhase::Inactive;
  std::int32_t pending_dx_ = 0, pending_dy_ = 0;
  std::uint64_t pending_ts_ = 0;
  bool edge_sent_ = false;
  ScreenLayout layout_;
  std::shared_ptr<platform::InputInjector> injector_;
  std::shared_ptr<platform::ScreenSource> screens_;
  DeviceId local_device_{};
  DeviceId partner_device_{};
};

// Presses and releases each lock key whose state differs from the wanted one.
void sync_lock_keys(platform::InputInjector& injector, bool caps, bool num, bool scroll);

}  // namespace cv::input
