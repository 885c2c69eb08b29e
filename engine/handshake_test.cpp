// The Hello exchange against a partner played by the test: what is accepted, what is refused
// with which close code, and the texts the failures carry.
#include <gtest/gtest.h>

#include "engine/handshake.hpp"
#include "engine/session_test_support.hpp"

namespace cv::engine {
namespace {

using namespace test;

const std::string kUs = "11111111-2222-3333-4444-555555555555";
const std::string kThem = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

PeerInfo them() { return PeerInfo{kThem, "Laptop", std::nullopt, std::nullopt, fingerprint_hex(cert_of("them"))}; }

struct Outcome {
  bool finished = false;
  std::optional<net::NetError> error;      // the handshake's failure
  std::optional<corvane::v1::Hello> hello;  // the session's partner Hello on success
  std::uint64_t id = 0;
  std::shared_ptr<ScriptedPeer> partner;
  std::optional<net::CloseCause> closed;  // what the partner saw before the test ended both sides
};

// This side accepts; the partner dials as `script` says.
Outcome accept_against(DialScript script, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                       bool wait_close = false) {
  Harness h;
  auto link = make_link(cert_of("them"), cert_of("us"));
  Outcome out;
  out.partner = std::make_shared<ScriptedPeer>();
  out.partner->conn = link->client;
  asio::co_spawn(h.loop_io, ScriptedPeer::dial(out.partner, std::move(script)), asio::detached);
  asio::co_spawn(h.loop_io, ScriptedPeer::watch(out.partner), asio::detached);
  auto run = [&]() -> asio::awaitable<void> {
    // Named locals: g++ 12 destroys temporaries of a co_await expression twice.
    ConnectedPeer peer{them(), link->server, false};
    auto hello = hello_of(kUs, "PC");
    SessionContext ctx{h.loop_io.get_executor(), h.tx, &h.clock};
    auto r = co_await session_handshake(std::move(peer), std::move(hello), 7, std::move(ctx), limit);
    if (r) {
      out.hello = (*r)->hello();
      out.id = (*r)->id();
    } else {
      out.error = std::move(r.error());
    }
    out.finished = true;
  };
  asio::co_spawn(h.loop_io, run(), asio::detached);
  EXPECT_TRUE(run_until(h.loop_io, [&] { return out.finished; }));
  // Our Hello is on its way when our side is done; the partner reads it before the test ends.
  if (out.hello) EXPECT_TRUE(run_until(h.loop_io, [&] { return out.partner->their_hello.has_value(); }));
  // A refusal's close reaches the partner before the test ends both sides.
  if (wait_close) EXPECT_TRUE(run_until(h.loop_io, [&] { return out.partner->closed.has_value(); }));
  out.closed = out.partner->closed;
  close_links({link});
  drain_io(h.loop_io);
  return out;
}

std::string error_text(const Outcome& o) {
  if (!o.finished) return "(no result)";
  if (!o.error) return "(session)";
  return o.error->display();
}

TEST(Handshake, AcceptingSideRefusesWhatThePartnerGetsWrong) {
  struct Case {
    const char* what;
    DialScript script;
    std::string error;
    std::optional<std::pair<std::uint64_t, std::string>> close;  // what the partner sees
    std::optional<bool> our_hello_sent;  // unchecked where the close may overtake it
  };
  auto upper = kThem;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  corvane::v1::Control not_hello;
  not_hello.mutable_ping()->set_t0_us(1);
  const Case cases[] = {
      {"wrong preface", {hello_of(kThem, "Laptop"), 0x48}, "protocol violation: bad input stream preface", std::nullopt,
       false},
      {"upper-case device id", {hello_of(upper, "Laptop")}, "protocol violation: hello device id does not match pinned peer",
       std::pair<std::uint64_t, std::string>{1027, "device id mismatch"}, std::nullopt},
      {"major version 2", {hello_of(kThem, "Laptop", 0x0002'0000)},
       "incompatible protocol version (peer 0x20000, own 0x10000)",
       std::pair<std::uint64_t, std::string>{1062, "incompatible version"}, std::nullopt},
      {"major 0 minor 1", {hello_of(kThem, "Laptop", 0x0000'0001)},
       "incompatible protocol version (peer 0x1, own 0x10000)",
       std::pair<std::uint64_t, std::string>{1062, "incompatible version"}, std::nullopt},
      {"first message not a Hello", {not_hello}, "protocol violation: expected Hello", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = accept_against(c.script, std::chrono::milliseconds(5000), c.close.has_value());
    EXPECT_EQ(error_text(o), c.error);
    if (c.close) {
      ASSERT_TRUE(o.closed.has_value());
      EXPECT_EQ(o.closed->kind, net::QuicConnectionError::Kind::ApplicationClosed);
      EXPECT_EQ(o.closed->code, c.close->first);
      EXPECT_EQ(o.closed->reason, c.close->second);
    } else {
      EXPECT_FALSE(o.closed.has_value());
    }
    if (c.our_hello_sent) EXPECT_EQ(o.partner->their_hello.has_value(), *c.our_hello_sent);
  }
}

TEST(Handshake, IncompatibleVersionCarriesBothVersions) {
  auto o = accept_against({hello_of(kThem, "Laptop", 0x0002'0003)});
  ASSERT_TRUE(o.error.has_value());
  EXPECT_EQ(o.error->kind, net::NetError::Kind::IncompatibleVersion);
  using Versions = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(std::get<Versions>(o.error->payload), Versions(0x0002'0003, 0x0001'0000));
}

TEST(Handshake, SilentPartnerEndsInHelloTimeout) {
  auto o = accept_against({hello_of(kThem, "Laptop"), proto::INPUT_STREAM_PREFACE, false, true},
                          std::chrono::milliseconds(300));
  EXPECT_EQ(error_text(o), "protocol violation: hello timeout");
}

TEST(Handshake, APartnerThatStopsAfterItsHelloIsCutOffAtTheLimit) {
  // The Hello arrives but the input stream never does.
  Harness h;
  auto link = make_link(cert_of("them"), cert_of("us"));
  std::optional<net::NetError> result;
  auto partner = [&]() -> asio::awaitable<void> {
    auto c = co_await link->client.open_bidi();
    (void)co_await net::write_frame(c->send, hello_of(kThem, "Laptop"));
    auto self = std::make_shared<ScriptedPeer>();
    self->conn = link->client;
    co_await ScriptedPeer::watch(self);
  };
  auto run = [&]() -> asio::awaitable<void> {
    ConnectedPeer peer{them(), link->server, false};
    auto hello = hello_of(kUs, "PC");
    SessionContext ctx{h.loop_io.get_executor(), h.tx, &h.clock};
    auto r = co_await session_handshake(std::move(peer), std::move(hello), 7, std::move(ctx), std::chrono::milliseconds(300));
    result = r ? net::NetError::protocol("(session)") : r.error();
  };
  asio::co_spawn(h.loop_io, partner(), asio::detached);
  asio::co_spawn(h.loop_io, run(), asio::detached);
  EXPECT_TRUE(run_until(h.loop_io, [&] { return result.has_value(); }));
  close_links({link});
  drain_io(h.loop_io);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->display(), "protocol violation: hello timeout");
}

TEST(Handshake, MinorVersionsOfMajorOneAreAccepted) {
  auto o = accept_against({hello_of(kThem, "Laptop", 0x0001'0005)});
  ASSERT_TRUE(o.hello.has_value()) << error_text(o);
  EXPECT_EQ(o.hello->proto_version(), 0x0001'0005u);
  EXPECT_EQ(o.id, 7u);
  ASSERT_TRUE(o.partner->their_hello.has_value());
  EXPECT_EQ(o.partner->their_hello->device_id(), kUs);
}

TEST(Handshake, APartnerNameLongerThanOursCanBeIsCutLikeOurs) {
  std::string name;
  for (int i = 0; i < 5000; ++i) name += "ü";
  auto o = accept_against({hello_of(kThem, name)});
  ASSERT_TRUE(o.hello.has_value()) << error_text(o);
  EXPECT_EQ(o.hello->name(), name.substr(0, 2 * config::kMaxDeviceNameChars));
}

TEST(Handshake, StreamsAreToldApartByIdWhenTheInputStreamArrivesFirst) {
  // The partner writes its preface before its Hello, so the input stream becomes visible first.
  DialScript s{hello_of(kThem, "Laptop")};
  s.preface_before_hello = true;
  auto o = accept_against(s);
  ASSERT_TRUE(o.hello.has_value()) << error_text(o);
  ASSERT_TRUE(o.partner->their_hello.has_value());
  EXPECT_EQ(o.partner->their_hello->device_id(), kUs);
}

TEST(Handshake, DiallingSideRefusesAnIncompatiblePartner) {
  Harness h;
  auto link = make_link(cert_of("us"), cert_of("them"));
  auto partner = std::make_shared<ScriptedPeer>();
  partner->conn = link->server;
  asio::co_spawn(h.loop_io, ScriptedPeer::accept(partner, hello_of(kThem, "Laptop", 0x0002'0000)), asio::detached);
  asio::co_spawn(h.loop_io, ScriptedPeer::watch(partner), asio::detached);
  std::optional<net::NetError> result;
  auto run = [&]() -> asio::awaitable<void> {
    ConnectedPeer peer{them(), link->client, true};
    auto hello = hello_of(kUs, "PC");
    SessionContext ctx{h.loop_io.get_executor(), h.tx, &h.clock};
    auto r = co_await session_handshake(std::move(peer), std::move(hello), 9, std::move(ctx));
    result = r ? net::NetError::protocol("(session)") : r.error();
  };
  asio::co_spawn(h.loop_io, run(), asio::detached);
  EXPECT_TRUE(run_until(h.loop_io, [&] { return result.has_value() && partner->closed.has_value(); }));
  close_links({link});
  drain_io(h.loop_io);
  ASSERT_TRUE(result.has_value() && partner->closed.has_value());
  EXPECT_EQ(result->kind, net::NetError::Kind::IncompatibleVersion);
  EXPECT_EQ(partner->closed->code, 1062u);
  EXPECT_EQ(partner->closed->reason, "incompatible version");
}

}  // namespace
}  // namespace cv::engine
