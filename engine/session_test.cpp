// Two engines over the in-memory transport: dialling, accepting, the duplicate rule, what the
// partner learns when a session ends, and the session events' refusals.
#include <gtest/gtest.h>

#include "engine/ops.hpp"
#include "engine/session_test_support.hpp"

namespace cv::engine {
namespace {

using namespace test;

const std::string kHigh = "bbbbbbbb-0000-7000-8000-000000000002";
const std::string kLow = "aaaaaaaa-0000-7000-8000-000000000001";

bool connected(Agent& x) { return x.e().session.has_value() && x.e().phase == Phase::Connected; }

// The two sessions are the two ends of one link.
bool same_link(AgentPair& p) {
  auto* a = p.a.handle();
  auto* b = p.b.handle();
  if (!a || !b) return false;
  for (auto& l : p.links) {
    if ((a->connection().same_as(l->client) && b->connection().same_as(l->server)) ||
        (a->connection().same_as(l->server) && b->connection().same_as(l->client))) {
      return true;
    }
  }
  return false;
}

TEST(SessionPair, TwoEnginesDialAcceptAndExchangeMessages) {
  AgentPair p(kHigh, kLow);
  ASSERT_TRUE(p.tick_until([&] { return connected(p.a) && connected(p.b) && same_link(p); }));
  // The device with the greater id dials first; the other waited 2 s.
  EXPECT_TRUE(p.a.handle()->outgoing());
  EXPECT_EQ(p.a.handle()->peer().id, kLow);
  EXPECT_EQ(p.b.handle()->hello().device_id(), kHigh);
  EXPECT_EQ(p.a.e().session->hello.name(), "Laptop");
  EXPECT_TRUE(p.a.e().session->preferred);
  EXPECT_TRUE(p.a.e().connected_once);
  EXPECT_FALSE(p.a.e().dial_in_flight);
  // The dialled address is remembered.
  EXPECT_EQ(p.a.h.peers->get(kLow)->last_ip, std::optional<std::string>("127.0.0.1"));
  // So is the address of the partner that dialled, as the accepting side met it.
  EXPECT_EQ(p.b.h.peers->get(kHigh)->last_ip, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(p.b.h.peers->get(kHigh)->last_port, p.b.handle()->connection().remote_address().port());

  // Heartbeats cross both ways: each side's Pings come back as Pongs.
  ASSERT_TRUE(p.tick_until([&] { return !p.a.e().rtt_ring.empty() && !p.b.e().rtt_ring.empty(); }, 8));

  // Input events travel on the input stream, stamped when sent.
  corvane::v1::InputEvent in;
  in.mutable_key()->set_hid(4);
  p.a.h.clock.advance(std::chrono::hours(1000));  // well past the process clock's base
  const auto stamp = process_time_us(p.a.h.clock);
  p.a.handle()->send_input_event(in);
  corvane::v1::InputEvent raw;
  raw.set_ts_us(4242);
  p.a.handle()->queue_input(raw);
  std::vector<corvane::v1::InputEvent> got;
  ASSERT_TRUE(p.run_until([&] {
    for (auto& ev : p.b.seen) {
      if (auto* pi = std::get_if<ev::PeerInput>(&ev)) got.push_back(pi->input);
    }
    p.b.seen.clear();
    return got.size() >= 2;
  }));
  EXPECT_TRUE(got[0].has_key());
  EXPECT_GT(stamp, 0u);
  EXPECT_EQ(got[0].ts_us(), stamp);
  EXPECT_EQ(got[1].ts_us(), 4242u);
}

// A burst queued at once (more than one write carries, so frames also straddle reads) arrives
// whole and in order, ahead of an event queued after it.
TEST(SessionPair, AnInputBurstArrivesWholeAndInOrder) {
  AgentPair p(kHigh, kLow);
  ASSERT_TRUE(p.tick_until([&] { return connected(p.a) && connected(p.b) && same_link(p); }));
  constexpr int kBurst = 6000;
  for (int i = 0; i < kBurst; ++i) {
    corvane::v1::InputEvent e;
    e.set_ts_us(static_cast<std::uint64_t>(i) + 1);
    e.mutable_mouse_rel()->set_dx(i % 2 == 0 ? 1 : -1);
    e.mutable_mouse_rel()->set_dy(i);
    p.a.handle()->queue_input(std::move(e));
  }
  corvane::v1::InputEvent last;
  last.mutable_key()->set_hid(4);
  p.a.handle()->queue_input(last);
  std::vector<corvane::v1::InputEvent> got;
  ASSERT_TRUE(p.run_until([&] {
    for (auto& ev : p.b.seen) {
      if (auto* pi = std::get_if<ev::PeerInput>(&ev)) got.push_back(pi->input);
    }
    p.b.seen.clear();
    return got.size() >= kBurst + 1;
  }));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kBurst) + 1);
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(got[i].has_mouse_rel()) << i;
    ASSERT_EQ(got[i].ts_us(), static_cast<std::uint64_t>(i) + 1) << i;
    ASSERT_EQ(got[i].mouse_rel().dy(), i) << i;
  }
  EXPECT_TRUE(got[kBurst].has_key());
  EXPECT_TRUE(connected(p.b));
}

TEST(SessionPair, SimultaneousDialsKeepExactlyOneSessionOnBothSides) {
  AgentPair p(kHigh, kLow);
  p.a.e().dial_tie_break_done = true;
  p.b.e().dial_tie_break_done = true;
  p.a.tick();
  p.b.tick();
  ASSERT_TRUE(p.run_until([&] { return p.links.size() >= 2; }));
  // Both dials reach their partner; let every SessionUp, refusal and close play out.
  ASSERT_TRUE(p.tick_until([&] { return connected(p.a) && connected(p.b) && same_link(p); }));
  for (int i = 0; i < 8; ++i) {
    p.a.tick();
    p.b.tick();
    for (int j = 0; j < 20; ++j) p.step();
  }
  ASSERT_TRUE(connected(p.a) && connected(p.b) && same_link(p));
  // The survivor is the session the greater id dialled, on both sides.
  EXPECT_TRUE(p.a.handle()->outgoing());
  EXPECT_FALSE(p.b.handle()->outgoing());
  EXPECT_TRUE(p.a.e().session->preferred);
  EXPECT_TRUE(p.b.e().session->preferred);
  // Every other connection is closed.
  int open = 0;
  for (auto& l : p.links) open += l->client.is_closed() ? 0 : 1;
  EXPECT_EQ(open, 1);
  // Neither side took the other session first: what the user starts runs on the one that stays.
  EXPECT_EQ(p.a.taken, 1);
  EXPECT_EQ(p.b.taken, 1);
}

// The partner's session is ready while this side's own dial has not reached the partner (the
// greater id's dial still waiting for an answer as a link comes back): the dial is given up, so
// a late answer to it makes no second session and counts as no failure.
TEST(SessionPair, ADialThatHasNotReachedThePartnerGivesWayToThePartnersSession) {
  AgentPair p(kHigh, kLow);
  p.hold_a = true;
  p.a.e().dial_tie_break_done = true;
  p.b.e().dial_tie_break_done = true;
  p.a.tick();
  ASSERT_TRUE(p.a.e().dial_in_flight);
  p.b.tick();
  ASSERT_TRUE(p.tick_until([&] { return connected(p.a) && connected(p.b) && same_link(p); }));
  EXPECT_FALSE(p.a.handle()->outgoing()) << "the session the smaller id dialled";
  EXPECT_FALSE(p.a.e().dial_in_flight);
  // The held dial reaches the partner now: its connection is dropped before any Hello.
  p.hold_a = false;
  for (int i = 0; i < 12; ++i) {
    p.a.tick();
    p.b.tick();
    for (int j = 0; j < 20; ++j) p.step();
  }
  ASSERT_TRUE(connected(p.a) && connected(p.b) && same_link(p));
  EXPECT_FALSE(p.a.handle()->outgoing());
  EXPECT_EQ(p.a.taken, 1);
  EXPECT_EQ(p.b.taken, 1);
  EXPECT_EQ(p.a.e().last_connect_error, std::nullopt);
  EXPECT_EQ(p.a.e().backoff.current, p.a.e().backoff.initial);
}

TEST(SessionPair, GoodbyeReachesThePartnerBeforeTheClose) {
  AgentPair p(kHigh, kLow);
  ASSERT_TRUE(p.tick_until([&] { return connected(p.a) && connected(p.b); }));
  disconnect_with_goodbye(p.a.e(), "unpaired");
  EXPECT_FALSE(p.a.e().session.has_value());
  EXPECT_EQ(p.a.e().last_connect_error, std::optional<std::string>("unpaired"));
  ASSERT_TRUE(p.run_until([&] { return !p.b.e().session.has_value(); }));
  // The partner read the Goodbye: it says why and forgets this device.
  EXPECT_EQ(p.b.e().last_connect_error, std::optional<std::string>("peer goodbye"));
  EXPECT_FALSE(p.b.h.peers->get(kHigh).has_value());
  EXPECT_EQ(p.b.e().phase, Phase::Reconnecting);
}

TEST(SessionPair, ACloseWithReasonUnpairedCountsAsTheGoodbye) {
  AgentPair p(kHigh, kLow);
  ASSERT_TRUE(p.tick_until([&] { return connected(p.a) && connected(p.b); }));
  p.a.handle()->close(0, "unpaired");  // no Goodbye at all
  ASSERT_TRUE(p.run_until([&] { return !p.b.e().session.has_value(); }));
  EXPECT_EQ(p.b.e().last_connect_error, std::optional<std::string>("peer goodbye"));
  EXPECT_FALSE(p.b.h.peers->get(kHigh).has_value());
}

TEST(SessionPair, APartnerThatStopsAnsweringIsDroppedWithHeartbeatTimeout) {
  AgentPair p(kHigh, kLow);
  ASSERT_TRUE(p.tick_until([&] { return connected(p.a) && connected(p.b); }));
  const auto sid = p.a.e().session->id();
  // Only A's clock runs on; B is frozen, as a stopped process would be.
  bool degraded = false;
  for (int i = 0; i < 20 && p.a.e().session; ++i) {
    p.a.tick();
    degraded = degraded || p.a.e().phase == Phase::Degraded;
    p.a.step();
  }
  EXPECT_TRUE(degraded);
  EXPECT_FALSE(p.a.e().session.has_value());
  EXPECT_EQ(p.a.e().last_connect_error, std::optional<std::string>("heartbeat timeout"));
  // The SessionClosed events of the dropped session change nothing.
  handle_engine_event(p.a.e(), EngineEvent(ev::SessionClosed{"connection closed: closed", sid}));
  EXPECT_EQ(p.a.e().last_connect_error, std::optional<std::string>("heartbeat timeout"));
  // The partner hears it: first the Goodbye, so it keeps the reason of its own side.
  ASSERT_TRUE(p.run_until([&] { return !p.b.e().session.has_value(); }));
  EXPECT_EQ(p.b.e().last_connect_error, std::optional<std::string>("peer goodbye"));
  EXPECT_TRUE(p.b.h.peers->get(kHigh).has_value());
  // And they find each other again.
  ASSERT_TRUE(p.tick_until([&] { return connected(p.a) && connected(p.b) && same_link(p); }));
}

TEST(SessionPair, ShutdownSaysGoodbyeBeforeTheEndpointCloses) {
  AgentPair p(kHigh, kLow);
  ASSERT_TRUE(p.tick_until([&] { return connected(p.a) && connected(p.b); }));
  // A's engine ends through its loop, as the agent's stop does.
  EventSender tx = p.a.h.tx;
  p.a.h.start_loop();
  tx.send(EngineEvent(ev::Shutdown{}));
  // From here A's record belongs to its loop: only its context runs.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while ((p.b.e().session.has_value() || !p.a.h.endpoint->closed) && std::chrono::steady_clock::now() < give_up) {
    p.a.h.loop_io.restart();
    p.a.h.loop_io.run_for(1ms);
    p.b.step();
  }
  ASSERT_FALSE(p.b.e().session.has_value());
  EXPECT_EQ(p.b.e().last_connect_error, std::optional<std::string>("peer goodbye"));
  EXPECT_TRUE(p.a.h.endpoint->closed);
}

// --- Sessions from a partner played by the test ---

struct Accepting {
  Harness h;
  std::vector<std::uint8_t> cert = cert_of("us");
  Accepting() {
    h.e().device_id = kHigh;
    install_session(h.e().hooks);
  }
  // The partner `id` dials this engine; returns its end once the engine has the Incoming.
  std::shared_ptr<ScriptedPeer> dial_in(const std::string& id, const std::vector<std::uint8_t>& their_cert) {
    auto link = make_link(their_cert, cert);
    links.push_back(link);
    auto peer = std::make_shared<ScriptedPeer>();
    peer->conn = link->client;
    asio::co_spawn(h.loop_io, ScriptedPeer::dial(peer, DialScript{hello_of(id, "Laptop")}), asio::detached);
    asio::co_spawn(h.loop_io, ScriptedPeer::watch(peer), asio::detached);
    accept_connection(link->server, *h.peers, h.tx);
    return peer;
  }
  // Runs until an event of kind `kind` is queued and returns the events up to it, unhandled
  // (but for the engine's own jobs, such as answering the partner's Hello, which run).
  std::vector<EngineEvent> until_kind(std::size_t kind) {
    std::vector<EngineEvent> out;
    run_until(h.loop_io, [&] {
      for (auto& ev : h.drain()) {
        if (std::holds_alternative<ev::JobDone>(ev) && kind != ev.index()) {
          handle_engine_event(h.e(), std::move(ev));
        } else {
          out.push_back(std::move(ev));
        }
      }
      return std::ranges::any_of(out, [&](const EngineEvent& ev) { return ev.index() == kind; });
    });
    return out;
  }
  void handle(std::vector<EngineEvent> events) {
    for (auto& ev : events) handle_engine_event(h.e(), std::move(ev));
  }
  ~Accepting() {
    h.e().session.reset();
    close_links(links);
    drain_io(h.loop_io);
  }
  void add_peer(const std::string& id, const std::vector<std::uint8_t>& their_cert) {
    h.peers->peers.push_back(PeerInfo{id, "Laptop", std::nullopt, std::nullopt, fingerprint_hex(their_cert)});
  }
  // The paired partner `id` (certificate `who`) dials in and its session is up; its end.
  std::shared_ptr<ScriptedPeer> session_with(const std::string& id, std::string_view who) {
    auto their_cert = cert_of(who);
    add_peer(id, their_cert);
    auto peer = dial_in(id, their_cert);
    handle(until_kind(2));
    handle(until_kind(3));
    return peer;
  }
  std::vector<std::shared_ptr<net::FakeLink>> links;
};

TEST(SessionEvents, AnUnknownCertificateIsClosedWith1027AndPostsNothing) {
  Accepting s;
  auto peer = s.dial_in(kLow, cert_of("stranger"));
  ASSERT_TRUE(run_until(s.h.loop_io, [&] { return peer->closed.has_value(); }));
  EXPECT_EQ(peer->closed->code, 1027u);
  EXPECT_EQ(peer->closed->reason, "unknown peer");
  EXPECT_TRUE(s.h.drain().empty());
}

TEST(SessionEvents, ForeignOrMissingAlpnIsClosedWith1062) {
  for (std::optional<std::string> alpn : {std::optional<std::string>("h3"), std::optional<std::string>()}) {
    Accepting s;
    auto link = make_link(cert_of("them"), s.cert, alpn);
    s.links.push_back(link);
    accept_connection(link->server, *s.h.peers, s.h.tx);
    auto peer = std::make_shared<ScriptedPeer>();
    peer->conn = link->client;
    asio::co_spawn(s.h.loop_io, ScriptedPeer::watch(peer), asio::detached);
    ASSERT_TRUE(run_until(s.h.loop_io, [&] { return peer->closed.has_value(); }));
    EXPECT_EQ(peer->closed->code, 1062u);
    EXPECT_EQ(peer->closed->reason, "unsupported alpn");
    EXPECT_TRUE(s.h.drain().empty());
  }
}

TEST(SessionEvents, PairingConnectionsGoToThePairingHookOrAreRefused) {
  Accepting s;
  auto link = make_link(cert_of("them"), s.cert, std::string(net::kAlpnPairing));
  s.links.push_back(link);
  auto peer = std::make_shared<ScriptedPeer>();
  peer->conn = link->client;
  asio::co_spawn(s.h.loop_io, ScriptedPeer::watch(peer), asio::detached);
  accept_connection(link->server, *s.h.peers, s.h.tx);
  s.handle(s.until_kind(2));
  ASSERT_TRUE(run_until(s.h.loop_io, [&] { return peer->closed.has_value(); }));
  EXPECT_EQ(peer->closed->code, 1027u);
  EXPECT_EQ(peer->closed->reason, "not pairing");

  int taken = 0;
  s.h.e().hooks.pairing_incoming = [&](Engine&, net::Connection c) { taken += c ? 1 : 0; };
  auto link2 = make_link(cert_of("them"), s.cert, std::string(net::kAlpnPairing));
  s.links.push_back(link2);
  accept_connection(link2->server, *s.h.peers, s.h.tx);
  s.handle(s.until_kind(2));
  EXPECT_EQ(taken, 1);
}

TEST(SessionEvents, PausedAgentRefusesSessionsBeforeAndAfterTheHandshake) {
  Accepting s;
  auto them = cert_of("them");
  s.add_peer(kLow, them);
  s.h.e().config.general.paused = true;
  auto early = s.dial_in(kLow, them);
  s.handle(s.until_kind(2));
  ASSERT_TRUE(run_until(s.h.loop_io, [&] { return early->closed.has_value(); }));
  EXPECT_EQ(early->closed->code, 0u);
  EXPECT_EQ(early->closed->reason, "paused");

  // Paused while the handshake ran: the finished session is refused too.
  s.h.e().config.general.paused = false;
  auto late = s.dial_in(kLow, them);
  s.handle(s.until_kind(2));
  auto up = s.until_kind(3);
  s.h.e().config.general.paused = true;
  s.handle(std::move(up));
  EXPECT_FALSE(s.h.e().session.has_value());
  ASSERT_TRUE(run_until(s.h.loop_io, [&] { return late->closed.has_value(); }));
  EXPECT_EQ(late->closed->reason, "paused");
}

TEST(SessionEvents, ASessionOfAPeerUnpairedDuringTheHandshakeIsRefused) {
  Accepting s;
  auto them = cert_of("them");
  s.add_peer(kLow, them);
  auto peer = s.dial_in(kLow, them);
  s.handle(s.until_kind(2));
  auto up = s.until_kind(3);
  s.h.peers->peers.clear();
  s.handle(std::move(up));
  EXPECT_FALSE(s.h.e().session.has_value());
  ASSERT_TRUE(run_until(s.h.loop_io, [&] { return peer->closed.has_value(); }));
  EXPECT_EQ(peer->closed->code, 1027u);
  EXPECT_EQ(peer->closed->reason, "unknown peer");
}

TEST(SessionEvents, ANewPartnersSessionEndsTheOldPartnersSession) {
  Accepting s;
  const std::string old_id = "00000000-0000-7000-8000-0000000000aa";
  auto old_peer = s.session_with(old_id, "old");
  ASSERT_TRUE(s.h.e().session.has_value());
  asio::co_spawn(s.h.loop_io, ScriptedPeer::read_control(old_peer), asio::detached);

  // A pairing replaced the partner; the new one dials in. Its id is smaller than ours, so the
  // duplicate rule alone would refuse it.
  s.h.peers->peers.clear();
  auto new_peer = s.session_with(kLow, "new");
  auto* h = session_handle(s.h.e());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->peer().id, kLow);
  ASSERT_TRUE(run_until(s.h.loop_io, [&] { return old_peer->closed.has_value() && old_peer->reading_done; }));
  EXPECT_EQ(old_peer->closed->reason, "unpaired");
  ASSERT_FALSE(old_peer->received.empty());
  EXPECT_EQ(old_peer->received.back().goodbye().reason(), "unpaired");
}

TEST(SessionEvents, AFailedControlStreamClosesTheConnection) {
  Accepting s;
  auto peer = s.session_with(kLow, "them");
  ASSERT_TRUE(s.h.e().session.has_value());
  ASSERT_TRUE(peer->control.has_value());
  (void)peer->control->send.finish();  // the partner ends its control stream
  s.handle(s.until_kind(5));
  EXPECT_FALSE(s.h.e().session.has_value());
  EXPECT_EQ(s.h.e().last_connect_error, std::optional<std::string>("control: frame: stream closed"));
  ASSERT_TRUE(run_until(s.h.loop_io, [&] { return peer->closed.has_value(); }));
  EXPECT_EQ(peer->closed->kind, net::QuicConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(peer->closed->code, 0u);
  EXPECT_EQ(peer->closed->reason, "control: frame: stream closed");
}

TEST(SessionEvents, AMessageStillArrivingKeepsTheSessionWhileItsPongWaitsBehindIt) {
  Accepting s;
  auto peer = s.session_with(kLow, "them");
  ASSERT_TRUE(s.h.e().session.has_value());
  ASSERT_TRUE(peer->control.has_value());
  // The partner's logs, 24 slices of one frame, one slice every 250 ms: 6 s without a Pong.
  corvane::v1::Control big;
  big.mutable_logs_response()->set_request_id(1);
  auto* f = big.mutable_logs_response()->add_files();
  f->set_name("agent.log");
  f->set_content(std::string(240'000, 'x'));
  auto frame = proto::encode_frame(big);
  ASSERT_TRUE(frame);
  const std::size_t slice = frame->size() / 24 + 1;
  for (std::size_t at = 0; at < frame->size(); at += slice) {
    const auto part = std::span(*frame).subspan(at, std::min(slice, frame->size() - at));
    bool written = false;
    asio::co_spawn(
        s.h.loop_io,
        [&]() -> asio::awaitable<void> {
          (void)co_await peer->control->send.write_all(part);
          written = true;
        },
        asio::detached);
    ASSERT_TRUE(run_until(s.h.loop_io, [&] { return written; }));
    s.h.loop_io.restart();
    s.h.loop_io.run_for(5ms);  // the session's reader takes it
    s.h.clock.advance(250ms);
    heartbeat_step(s.h.e());
    ASSERT_TRUE(s.h.e().session.has_value()) << "dropped after " << at << " of " << frame->size() << " bytes";
  }
  // Once nothing more arrives, the 3 s hold again.
  for (int i = 0; i < 13 && s.h.e().session; ++i) {
    s.h.clock.advance(250ms);
    heartbeat_step(s.h.e());
  }
  EXPECT_FALSE(s.h.e().session.has_value());
  EXPECT_EQ(s.h.e().last_connect_error, std::optional<std::string>("heartbeat timeout"));
}

TEST(SessionEvents, AnIncompatiblePartnerIsReportedAlthoughItDialledIn) {
  Accepting s;
  auto them = cert_of("them");
  s.add_peer(kLow, them);
  auto link = make_link(them, s.cert);
  s.links.push_back(link);
  auto peer = std::make_shared<ScriptedPeer>();
  peer->conn = link->client;
  asio::co_spawn(s.h.loop_io, ScriptedPeer::dial(peer, DialScript{hello_of(kLow, "Laptop", 0x0002'0000)}), asio::detached);
  accept_connection(link->server, *s.h.peers, s.h.tx);
  s.handle(s.until_kind(2));
  s.handle(s.until_kind(4));
  EXPECT_TRUE(s.h.e().version_mismatch);
  EXPECT_EQ(s.h.e().last_connect_error,
            std::optional<std::string>("incompatible protocol version (peer 0x20000, own 0x10000)"));
}

TEST(SessionEvents, ControlOfAnEndedSessionIsDropped) {
  Accepting s;
  auto rec = std::make_shared<RecordingSession>(5);
  s.h.attach_session(rec);
  corvane::v1::Control bye;
  bye.mutable_goodbye()->set_reason("unpaired");
  handle_engine_event(s.h.e(), EngineEvent(ev::Control{bye, 4}));
  EXPECT_TRUE(s.h.e().session.has_value());
  // A Goodbye whose reason differs only in case ends the session but keeps the partner.
  s.add_peer(kLow, cert_of("them"));
  bye.mutable_goodbye()->set_reason("Unpaired");
  handle_engine_event(s.h.e(), EngineEvent(ev::Control{bye, 5}));
  EXPECT_FALSE(s.h.e().session.has_value());
  EXPECT_EQ(s.h.e().last_connect_error, std::optional<std::string>("peer goodbye"));
  EXPECT_EQ(s.h.peers->peers.size(), 1u);
}

TEST(SessionEvents, APongFromTheFutureAddsNoSampleButRepeatsTheLastRoundTrip) {
  Harness h;
  h.attach_session(std::make_shared<RecordingSession>(5));
  h.e().last_rtt_us = 500;
  h.clock.advance(std::chrono::seconds(2));
  corvane::v1::Control pong;
  pong.mutable_pong()->set_t0_us(std::numeric_limits<std::uint64_t>::max() / 2);
  pong.mutable_pong()->set_t1_us(1);
  h.e().dirty = false;
  handle_engine_event(h.e(), EngineEvent(ev::Control{pong, 5}));
  EXPECT_TRUE(h.e().clock_samples.empty());
  EXPECT_EQ(h.e().rtt_ring, (std::deque<std::uint64_t>{500}));
  EXPECT_EQ(h.e().session->last_heard, h.clock.now());
  EXPECT_TRUE(h.e().dirty);
}

TEST(SessionEvents, DisconnectWithoutASessionChangesNothing) {
  Harness h;
  h.e().phase = Phase::Discovering;
  const auto at = h.e().next_dial_at;
  on_disconnected(h.e(), "shutdown");
  EXPECT_EQ(h.e().phase, Phase::Discovering);
  EXPECT_EQ(h.e().next_dial_at, at);
  EXPECT_FALSE(h.e().last_connect_error.has_value());
}

TEST(SessionEvents, DisconnectSchedulesTheNextDialAndShowsPausedWhenPaused) {
  for (bool paused : {false, true}) {
    Harness h;
    h.e().config.general.paused = paused;
    h.attach_session(std::make_shared<RecordingSession>(3));
    on_disconnected(h.e(), "control: frame: stream closed");
    EXPECT_EQ(h.e().phase, paused ? Phase::Paused : Phase::Reconnecting);
    EXPECT_EQ(h.e().next_dial_at, h.clock.now() + std::chrono::milliseconds(500));
    EXPECT_EQ(h.e().last_connect_error, std::optional<std::string>("control: frame: stream closed"));
  }
}

}  // namespace
}  // namespace cv::engine
