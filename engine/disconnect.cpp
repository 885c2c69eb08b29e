#include "engine/dial.hpp"
#include "engine/features.hpp"
#include "engine/log.hpp"
#include "engine/ops.hpp"
#include "engine/session_handle.hpp"

namespace cv::engine {

void disconnect_with_goodbye(Engine& e, std::string_view reason) {
  // The close waits (briefly, bounded) until the partner has the Goodbye, so it learns why.
  if (e.session && e.session->link) e.session->link->close_after_goodbye(reason);
  on_disconnected(e, reason);
}

void on_disconnected(Engine& e, std::string_view reason) {
  // Without a session there is nothing to undo: no state, phase or dial time changes.
  if (!e.session) return;
  SessionSlot ended = std::move(*e.session);
  e.session.reset();

  // The session layer's clean-up, then the features' (input back to this machine first).
  if (e.hooks.on_disconnected) e.hooks.on_disconnected(e, reason);
  each_feature(e, [&](Feature& f, FeatureHost& h) { f.session_ended(h, reason); });
  // Their consumers leave the ended session, which closes the consumers' channels.
  if (auto* h = dynamic_cast<SessionHandle*>(ended.link.get())) h->drop_consumers();
  // The session record goes; closing its connection belongs to the caller.
  ended = SessionSlot{};
  e.last_connect_error = std::string(reason);
  e.phase = e.config.general.paused ? Phase::Paused : Phase::Reconnecting;
  e.next_dial_at = e.now() + next_backoff(e.backoff);
  e.dirty = true;
}

}  // namespace cv::engine
