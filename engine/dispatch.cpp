#include <fmt/format.h>

#include "engine/log.hpp"
#include "engine/loop.hpp"
#include "engine/ops.hpp"

namespace cv::engine {

namespace {

void on_ui(Engine& e, ev::Ui&& ui) {
  UiReply reply = std::unexpected(std::string(kRequestNotSupported));
  std::optional<std::string> save_error;
  UiRequestContext ctx{std::move(ui.reply)};
  if (e.hooks.ui_request) {
    e.save_error_sink = &save_error;
    e.ui_context = &ctx;
    reply = e.hooks.ui_request(e, ui.request);
    e.ui_context = nullptr;
    e.save_error_sink = nullptr;
  }
  e.dirty = true;
  if (ctx.taken) return;  // the handler replies when its work is done
  // A setting that could not be written must not look saved to the user.
  if (save_error && reply) reply = std::unexpected(save_failed_text(*save_error));
  ctx.reply.send(std::move(reply));  // a requester that left is not an error
}

void on_control(Engine& e, ev::Control&& c) {
  if (!e.session || e.session->id() != c.session_id) return;  // a replaced session's message
  switch (c.msg.msg_case()) {
    case corvane::v1::Control::kPing: on_ping(e, c.msg.ping()); return;
    case corvane::v1::Control::kPong: on_pong(e, c.msg.pong()); return;
    default: break;
  }
  if (e.hooks.feature_event) e.hooks.feature_event(e, EngineEvent(std::move(c)));
}

}  // namespace

std::string_view event_kind_name(std::size_t kind) {
  static constexpr std::string_view names[] = {
      "Ui", "Discovered", "Incoming", "SessionUp", "ConnectFailed", "SessionClosed", "Control",
      "PeerInput", "LocalInput", "InputTick", "Clipboard", "Power", "ScreensChanged", "Paired",
      "Warning", "MicInUse", "CameraUse", "CameraSenderEnded", "TestToneElapsed", "FocusSourceReady",
      "FocusViewerStatus", "FocusViewerOpened", "FocusSourceFailed", "AudioDevicesChanged", "ReleaseChecked",
      "NetworkCategory", "RouteStatus", "FocusDecodeFailed", "DisplayRestored", "InstallerHashed",
      "UpdateReceived", "Tick", "Shutdown", "JobDone"};
  return kind < std::size(names) ? names[kind] : std::string_view("?");
}

void handle_engine_event(Engine& e, EngineEvent&& event) {
  switch (event.index()) {
    case 0: on_ui(e, std::get<ev::Ui>(std::move(event))); return;
    case 6: on_control(e, std::get<ev::Control>(std::move(event))); return;
    case 11: on_power(e, std::get<ev::Power>(event).event); return;
    case 12: on_screens_changed(e); break;  // the router and the layout follow in the input feature
    case 14: {
      auto& w = std::get<ev::Warning>(event);
      e.add_warning(w.code, w.message);
      return;
    }
    case 25: {
      auto& nc = std::get<ev::NetworkCategory>(event);
      if (!e.net_check.finish(nc.guard)) return;  // not the check that is running
      on_network_category(e, std::move(nc.public_networks));
      return;
    }
    case 26: {
      auto& rs = std::get<ev::RouteStatus>(event);
      if (!e.route_check.busy || rs.guard != e.route_check.generation) return;
      apply_route_status(e, std::move(rs.finding));
      return;
    }
    case 31:
      e.tick_pending->store(false);
      engine_tick(e);
      return;
    case 32: return;  // the loop ends on it before dispatch
    case 33: {
      auto& job = std::get<ev::JobDone>(event);
      if (job.apply) job.apply(e);
      return;
    }
    default: break;
  }
  if (e.hooks.feature_event) {
    e.hooks.feature_event(e, std::move(event));
  } else {
    log().debug("no handler for event kind={}", event_kind_name(event.index()));
  }
}

}  // namespace cv::engine
