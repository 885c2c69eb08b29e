#include "platform/audio.hpp"

#include <fmt/format.h>

namespace cv::platform {

std::string_view to_string(DeviceKind kind) { return kind == DeviceKind::Render ? "Render" : "Capture"; }
std::string_view to_string(LatencyMode mode) { return mode == LatencyMode::Low ? "Low" : "Robust"; }

std::string debug_string(const AudioDeviceEvent& ev) {
  struct V {
    std::string operator()(const audio_event::Added& a) const {
      const auto& d = a.device;
      return fmt::format("Added(id: {:?}, name: {:?}, kind: {}, is_default: {}, is_default_communications: {}, is_virtual: {})",
                         d.id, d.name, to_string(d.kind), d.is_default, d.is_default_communications, d.is_virtual);
    }
    std::string operator()(const audio_event::Removed& r) const { return fmt::format("Removed(id: {:?})", r.id); }
    std::string operator()(const audio_event::DefaultChanged& c) const {
      return fmt::format("DefaultChanged(kind: {}, id: {})", to_string(c.kind),
                         c.id ? fmt::format("Some({:?})", *c.id) : std::string("None"));
    }
  };
  return std::visit(V{}, ev);
}

bool is_device_lost(std::int32_t hresult) {
  const auto u = static_cast<std::uint32_t>(hresult);
  return u == 0x88890004u || u == 0x88890010u || u == 0x88890026u;
}

}  // namespace cv::platform
