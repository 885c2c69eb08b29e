#pragma once
// Which of two sessions that come up together between the same two devices the user meets.
// When both agents dial at once (both dials in flight as a link comes back), the session that
// the device with the greater id dialled is the one that stays. Settling that after both
// sessions came up would end what the user started on the first one, so it is settled before
// either side takes a session: the accepting side answers a partner's Hello only once it knows
// that no session of its own dial will follow, and the dialling side's session comes up only
// with that answer. The device with the greater id holds the partner's session back while its
// own dial is in its handshake (that session is the one that stays), and gives up a dial of its
// own that has not reached the partner yet, so that only one session comes up at all.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/channel.hpp"
#include "engine/engine.hpp"
#include "engine/handshake.hpp"

namespace cv::engine {

using Admission = std::optional<Refusal>;
using AdmissionReply = std::shared_ptr<OneShot<Admission>::Sender>;

// A partner's session let through comes up or fails within the handshake's limit, which its
// wait for the answer is part of; one that has not come up a second after that (its end went
// unreported) no longer holds back this side's dial.
inline constexpr auto kAdmittedHold = kHelloLimit + std::chrono::seconds(1);

struct Admissions {
  // The partner's session held back while this side's own dial finishes its handshake.
  struct Waiting {
    std::uint64_t session_id = 0;
    AdmissionReply reply;
  };
  std::optional<Waiting> waiting;
  // The partner's session let through, until its SessionUp (or its end): no dial starts meanwhile.
  std::optional<std::uint64_t> admitted;
  SteadyTime admitted_at{};
};

// Asks the engine, from an accepting handshake that has the partner's Hello, whether to answer
// it. Completes with the engine's answer (none: go on).
asio::awaitable<Admission> ask_admission(EventSender events, std::string peer_id, std::uint64_t session_id);
// The accepting handshake of `session_id` ended without a session after it was let through.
void admission_failed(const EventSender& events, std::uint64_t session_id);

// On the engine: decides or holds back the partner's session `session_id` (the partner dialled it).
void admit_incoming(Engine& e, std::uint64_t session_id, const std::string& peer_id, AdmissionReply reply);
// After a SessionUp or a ConnectFailed: answers a held-back session now that this side's dial ended.
void settle_admissions(Engine& e, std::optional<std::uint64_t> session_up = std::nullopt);
// A partner's session was let through and has not come up yet: no dial may start now.
bool admission_holds_dial(Engine& e);

}  // namespace cv::engine
