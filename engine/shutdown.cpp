#include "engine/features.hpp"
#include "engine/log.hpp"
#include "engine/ops.hpp"

namespace cv::engine {

void engine_shutdown(Engine& e, bool goodbye_said) {
  // Say goodbye: the connection closes once the partner has it (the loop waits for that,
  // bounded, before it shuts down).
  if (!goodbye_said && e.session && e.session->link) e.session->link->close_after_goodbye("shutdown");
  // The disconnect clean-up. Without a session the features still clean up what they may
  // hold, so nothing a feature started outlives the engine.
  if (e.session) {
    on_disconnected(e, "shutdown");
  } else {
    if (e.hooks.on_disconnected) e.hooks.on_disconnected(e, "shutdown");
    each_feature(e, [](Feature& f, FeatureHost& h) { f.session_ended(h, "shutdown"); });
  }
  // Streams on either side end and the displays get their layout back before the sound and
  // the input hooks go.
  for (auto step : {ShutdownStep::TakeDisplays, ShutdownStep::StopStreams, ShutdownStep::RestoreDisplays,
                    ShutdownStep::StreamsOff, ShutdownStep::RestoreSound, ShutdownStep::StopCapture}) {
    features_shutdown(e, step);
  }
  // The endpoint, with every connection left on it.
  if (e.endpoint) e.endpoint->close(0, "shutdown");
  // The LAN announcement.
  if (e.discovery && e.discovery->port) e.discovery->port->stop();
  // Wake the agent body.
  e.shutdown_signal->notify_waiters();
  e.shutdown_signal->notify_one();
}

}  // namespace cv::engine
