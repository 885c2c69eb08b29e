#include <fmt/format.h>

#include "engine/features.hpp"
#include "engine/log.hpp"
#include "engine/loop.hpp"
#include "engine/ops.hpp"

namespace cv::engine {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void on_ui(Engine& e, ev::Ui&& ui) {
  UiReply reply = std::unexpected(std::string(kRequestNotSupported));
  std::optional<std::string> save_error;
  UiRequestContext ctx{std::move(ui.reply)};
  e.save_error_sink = &save_error;
  e.ui_context = &ctx;
  // The features answer their own requests; the engine's request service the rest.
  std::optional<UiReply> answer;
  first_feature(e, [&](Feature& f, FeatureHost& h) { return (answer = f.ui_request(h, ui.request)).has_value(); });
  if (answer) {
    reply = std::move(*answer);
  } else if (e.hooks.ui_request) {
    reply = e.hooks.ui_request(e, ui.request);
  }
  e.ui_context = nullptr;
  e.save_error_sink = nullptr;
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
    case corvane::v1::Control::kScreensUpdate:
      // The partner's screens are the session's; the features that follow them are told below.
      e.session->partner_screens.assign(c.msg.screens_update().screens().begin(), c.msg.screens_update().screens().end());
      e.dirty = true;
      break;
    default: break;
  }
  // The session and pairing modules see the partner's messages first; what they leave goes to
  // the features.
  EngineEvent event(std::move(c));
  if (e.hooks.feature_event && e.hooks.feature_event(e, event)) return;
  const auto& msg = std::get<ev::Control>(event).msg;
  if (!first_feature(e, [&](Feature& f, FeatureHost& h) { return f.control(h, msg); })) {
    log().trace("unhandled control message other={}", msg.ShortDebugString());
  }
}

void on_peer_input(Engine& e, const ev::PeerInput& pi) {
  if (!e.session || e.session->id() != pi.session_id) return;  // a replaced session's input
  first_feature(e, [&](Feature& f, FeatureHost& h) { return f.partner_input(h, pi.input); });
}

void on_feature_event(Engine& e, ev::Feature& fe) {
  if (!fe.event) return;
  if (!first_feature(e, [&](Feature& f, FeatureHost& h) { return f.event(h, *fe.event); })) {
    log().debug("no feature took an event");
  }
}

// Events of the engine's modules (session, pairing); logged when nothing takes them.
void to_modules(Engine& e, EngineEvent&& event) {
  if (e.hooks.feature_event && e.hooks.feature_event(e, event)) return;
  log().debug("no handler for event kind={}", event_kind_name(event));
}

}  // namespace

std::string_view event_kind_name(const EngineEvent& event) {
  return std::visit(Overloaded{
                        [](const ev::Ui&) { return std::string_view("Ui"); },
                        [](const ev::Discovered&) { return std::string_view("Discovered"); },
                        [](const ev::Incoming&) { return std::string_view("Incoming"); },
                        [](const ev::SessionUp&) { return std::string_view("SessionUp"); },
                        [](const ev::ConnectFailed&) { return std::string_view("ConnectFailed"); },
                        [](const ev::SessionClosed&) { return std::string_view("SessionClosed"); },
                        [](const ev::Control&) { return std::string_view("Control"); },
                        [](const ev::PeerInput&) { return std::string_view("PeerInput"); },
                        [](const ev::Feature&) { return std::string_view("Feature"); },
                        [](const ev::Power&) { return std::string_view("Power"); },
                        [](const ev::ScreensChanged&) { return std::string_view("ScreensChanged"); },
                        [](const ev::Paired&) { return std::string_view("Paired"); },
                        [](const ev::Warning&) { return std::string_view("Warning"); },
                        [](const ev::NetworkCategory&) { return std::string_view("NetworkCategory"); },
                        [](const ev::RouteStatus&) { return std::string_view("RouteStatus"); },
                        [](const ev::Tick&) { return std::string_view("Tick"); },
                        [](const ev::Shutdown&) { return std::string_view("Shutdown"); },
                        [](const ev::JobDone&) { return std::string_view("JobDone"); },
                    },
                    event);
}

void handle_engine_event(Engine& e, EngineEvent&& event) {
  std::visit(Overloaded{
                 [&](ev::Ui& ui) { on_ui(e, std::move(ui)); },
                 [&](ev::Control& c) { on_control(e, std::move(c)); },
                 [&](ev::PeerInput& pi) { on_peer_input(e, pi); },
                 [&](ev::Feature& fe) { on_feature_event(e, fe); },
                 [&](ev::Power& p) {
                   on_power(e, p.event);
                   each_feature(e, [&](Feature& f, FeatureHost& h) { f.power(h, p.event); });
                 },
                 [&](ev::ScreensChanged&) {
                   on_screens_changed(e);
                   each_feature(e, [](Feature& f, FeatureHost& h) { f.screens_changed(h); });
                 },
                 [&](ev::Discovered& d) { on_discovered(e, std::move(d)); },
                 [&](ev::Warning& w) { e.add_warning(w.code, w.message); },
                 [&](ev::NetworkCategory& nc) {
                   if (!e.net_check.finish(nc.guard)) return;  // not the check that is running
                   on_network_category(e, std::move(nc.public_networks));
                 },
                 [&](ev::RouteStatus& rs) {
                   if (!e.route_check.busy || rs.guard != e.route_check.generation) return;
                   apply_route_status(e, std::move(rs.finding));
                 },
                 [&](ev::Tick&) {
                   e.tick_pending->store(false);
                   engine_tick(e);
                 },
                 [](ev::Shutdown&) {},  // the loop ends on it before dispatch
                 [&](ev::JobDone& job) {
                   if (job.apply) job.apply(e);
                 },
                 [&](auto& other) { to_modules(e, EngineEvent(std::move(other))); },
             },
             event);
}

}  // namespace cv::engine
