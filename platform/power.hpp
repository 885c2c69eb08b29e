#pragma once
// Power and network-change notifications of the machine.
#include <expected>
#include <string_view>

#include "platform/error.hpp"
#include "platform/sink.hpp"

namespace cv::platform {

enum class PowerEvent { Suspend, Resume, NetworkChanged, LidClosed, LidOpened };

constexpr std::string_view power_event_name(PowerEvent e) {
  switch (e) {
    case PowerEvent::Suspend: return "Suspend";
    case PowerEvent::Resume: return "Resume";
    case PowerEvent::NetworkChanged: return "NetworkChanged";
    case PowerEvent::LidClosed: return "LidClosed";
    case PowerEvent::LidOpened: return "LidOpened";
  }
  return "?";
}

class PowerControl {
public:
  virtual ~PowerControl() = default;
  // Starts the power watch thread; its setup result is known when this returns.
  virtual std::expected<void, PlatformError> start_power_watcher(Sink<PowerEvent> sink) = 0;
  // Makes closing the lid do nothing (true) or puts the user's own lid action back (false).
  // The user's values are kept in a backup file first, so a crash cannot lose them.
  virtual std::expected<void, PlatformError> set_lid_action(bool /*do_nothing*/) {
    return std::unexpected(PlatformError::unsupported("lid close action"));
  }
  // Keeps the machine and its display awake (true) until switched off (false).
  virtual void set_keep_awake(bool /*on*/) {}
};

}  // namespace cv::platform
