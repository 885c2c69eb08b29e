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
};

}  // namespace cv::platform
