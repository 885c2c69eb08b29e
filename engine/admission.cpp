#include "engine/admission.hpp"

#include "engine/dial.hpp"
#include "engine/log.hpp"

namespace cv::engine {

namespace {

Admissions& admissions(Engine& e) {
  if (!e.admissions) e.admissions = std::make_shared<Admissions>();
  return *e.admissions;
}

void answer(const AdmissionReply& reply, Admission a) {
  if (reply) (void)reply->send(std::move(a));
}

void let_through(Engine& e, std::uint64_t session_id, const AdmissionReply& reply) {
  auto& a = admissions(e);
  a.admitted = session_id;
  a.admitted_at = e.now();
  answer(reply, std::nullopt);
}

const Refusal kDuplicate{1033, "duplicate session"};

}  // namespace

asio::awaitable<Admission> ask_admission(EventSender events, std::string peer_id, std::uint64_t session_id) {
  auto [tx, rx] = OneShot<Admission>::create();
  auto reply = std::make_shared<OneShot<Admission>::Sender>(std::move(tx));
  events.send(EngineEvent(ev::JobDone{0, [reply, peer_id = std::move(peer_id), session_id](Engine& e) {
                                        admit_incoming(e, session_id, peer_id, reply);
                                      }}));
  auto got = co_await rx.recv();
  // An engine that ended without an answer takes no session either.
  if (!got) co_return Refusal{0, "shutdown"};
  co_return std::move(*got);
}

void admission_failed(const EventSender& events, std::uint64_t session_id) {
  events.send(EngineEvent(ev::JobDone{0, [session_id](Engine& e) {
                                        if (!e.admissions) return;
                                        auto& a = *e.admissions;
                                        if (a.admitted == session_id) a.admitted.reset();
                                        if (a.waiting && a.waiting->session_id == session_id) a.waiting.reset();
                                      }}));
}

void admit_incoming(Engine& e, std::uint64_t session_id, const std::string& peer_id, AdmissionReply reply) {
  if (e.config.general.paused) return answer(reply, Refusal{0, "paused"});
  // The partner dialled this session: it is the preferred one when the partner's id is greater.
  const bool preferred = compare_device_ids(peer_id, e.device_id) == std::strong_ordering::greater;
  if (e.session) {
    // A session of another partner (a new pairing replaced it) is SessionUp's to end.
    if (e.session->hello.device_id() != peer_id) return let_through(e, session_id, reply);
    // The rule that SessionUp applies, applied before the partner takes the session.
    if (!preferred || e.session->preferred) {
      log().debug("duplicate session rejected");
      return answer(reply, kDuplicate);
    }
    return let_through(e, session_id, reply);
  }
  auto& a = admissions(e);
  if (preferred) {
    // This side's own dial could only give a session that this one replaces.
    abandon_dial(e);
    return let_through(e, session_id, reply);
  }
  switch (dial_progress(e)) {
    case DialProgress::Handshaking:
      // This side's own session, the one that stays, is about to come up: the partner's waits.
      if (a.waiting) answer(a.waiting->reply, kDuplicate);
      a.waiting = Admissions::Waiting{session_id, std::move(reply)};
      log().debug("partner's session waits for the handshake of this side's dial");
      return;
    case DialProgress::Reaching:
      // The partner's session is here; this side's dial has not reached it and now need not.
      log().debug("dial given up for the partner's session");
      abandon_dial(e);
      return let_through(e, session_id, reply);
    case DialProgress::None: return let_through(e, session_id, reply);
  }
}

void settle_admissions(Engine& e, std::optional<std::uint64_t> session_up) {
  if (!e.admissions) return;
  auto& a = *e.admissions;
  if (session_up && a.admitted == session_up) a.admitted.reset();
  if (!a.waiting || dial_progress(e) == DialProgress::Handshaking) return;
  auto w = std::move(*a.waiting);
  a.waiting.reset();
  if (e.session) {
    log().debug("duplicate session rejected");
    return answer(w.reply, kDuplicate);
  }
  let_through(e, w.session_id, w.reply);
}

bool admission_holds_dial(Engine& e) {
  if (!e.admissions) return false;
  auto& a = *e.admissions;
  if (a.admitted && e.now() - a.admitted_at >= kAdmittedHold) a.admitted.reset();
  return a.admitted.has_value() || a.waiting.has_value();
}

}  // namespace cv::engine
