#include "core/engine/log.hpp"
#include "core/engine/ops.hpp"
#include "platform/input_capture.hpp"

namespace cv::engine {

namespace {
void call(const std::function<void(Engine&)>& hook, Engine& e) {
  if (hook) hook(e);
}
}  // namespace

void engine_shutdown(Engine& e) {
  // 1. Say goodbye; the close does not wait for the Goodbye to be written.
  if (e.session && e.session->link) {
    corvane::v1::Control bye;
    bye.mutable_goodbye()->set_reason("shutdown");
    e.session->link->send_control(std::move(bye));
    e.session->link->close(0, "shutdown");
  }
  // 2. The disconnect clean-up, harmless without a session.
  on_disconnected(e, "shutdown");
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
