#include "engine/log.hpp"
#include "engine/ops.hpp"
#include "platform/input_capture.hpp"

namespace cv::engine {

namespace {
void call(const std::function<void(Engine&)>& hook, Engine& e) {
  if (hook) hook(e);
}
}  // namespace

void engine_shutdown(Engine& e, bool goodbye_said) {
  // 1. Say goodbye: the connection closes once the partner has it (the loop waits for that,
  // bounded, before it shuts down).
  if (!goodbye_said && e.session && e.session->link) e.session->link->close_after_goodbye("shutdown");
  // 2. The disconnect clean-up. Without a session the features still clean up what they may
  // hold, so nothing a feature started outlives the engine.
  if (e.session) {
    on_disconnected(e, "shutdown");
  } else if (e.hooks.on_disconnected) {
    e.hooks.on_disconnected(e, "shutdown");
  }
  // 3. to 7. Focus mode on either side, and the display topology given back.
  call(e.hooks.take_display_sessions, e);
  call(e.hooks.stop_focus_source, e);
  call(e.hooks.close_focus_viewer, e);
  call(e.hooks.end_display_sessions, e);
  call(e.hooks.focus_off, e);
  // 8. The laptop's sound capture stopped and its speakers restored.
  call(e.hooks.stop_laptop_sound, e);
  // 9. Input hooks.
  if (e.platform.input_capture) e.platform.input_capture->stop();
  e.capture_running = false;
  // 10. The endpoint, with every connection left on it.
  if (e.endpoint) e.endpoint->close(0, "shutdown");
  // 11. The LAN announcement.
  if (e.discovery && e.discovery->port) e.discovery->port->stop();
  // 12. Wake the agent body.
  e.shutdown_signal->notify_waiters();
  e.shutdown_signal->notify_one();
}

}  // namespace cv::engine
