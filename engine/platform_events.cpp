#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/capabilities.hpp"
#include "engine/log.hpp"
#include "engine/ops.hpp"
#include "platform/screen_source.hpp"

namespace cv::engine {

std::vector<platform::ScreenInfo> drop_virtual_monitors(std::vector<platform::ScreenInfo> screens, bool keep) {
  if (keep) return screens;
  constexpr std::string_view prefix = "VDD by KIV";
  std::erase_if(screens, [&](const platform::ScreenInfo& s) { return s.name.starts_with(prefix); });
  return screens;
}

void on_screens_changed(Engine& e) {
  if (e.platform.screens) {
    e.local_screens = drop_virtual_monitors(e.platform.screens->screens(), e.config.device.stream_source);
  }
  local_features(e);
  // A display driver installed or removed shows itself as a change of the displays.
  refresh_probe(e);
  if (e.session) {
    corvane::v1::Control c;
    auto* up = c.mutable_screens_update();
    for (const auto& s : e.local_screens) *up->add_screens() = to_wire_screen(s);
    send_control(e, std::move(c));
  }
  e.dirty = true;
}

namespace {
asio::awaitable<void> rebind_task(std::shared_ptr<EndpointPort> endpoint, asio::ip::udp::endpoint addr) {
  if (auto r = co_await endpoint->rebind(addr); !r) log().debug("rebind: {}", r.error().display());
}
}  // namespace

void on_power(Engine& e, platform::PowerEvent pe) {
  log().info("power event ev={}", platform::power_event_name(pe));
  switch (pe) {
    case platform::PowerEvent::Resume:
    case platform::PowerEvent::NetworkChanged:
      // The endpoint moves to a new socket on the address and port it was bound to at start,
      // never on another port: the partner and the firewall rule know that one.
      if (e.endpoint && e.bound_addr) {
        asio::co_spawn(e.executor, rebind_task(e.endpoint, *e.bound_addr), asio::detached);
      }
      e.backoff.current = e.backoff.initial;
      e.next_dial_at = e.now();
      announce_discovery(e);
      start_network_check(e);
      e.dirty = true;
      return;
    case platform::PowerEvent::LidClosed:
    case platform::PowerEvent::LidOpened:
      if (e.config.focus.lid_auto && e.config.device.stream_source && e.session) {
        corvane::v1::Control c;
        c.mutable_focus_request()->set_start(pe == platform::PowerEvent::LidClosed);
        send_control(e, std::move(c));
      }
      e.dirty = true;
      return;
    case platform::PowerEvent::Suspend:
    default:
      disconnect_with_goodbye(e, "suspend");
      e.dirty = true;
      return;
  }
}

}  // namespace cv::engine
