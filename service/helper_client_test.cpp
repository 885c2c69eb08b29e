#include "service/helper_client.hpp"

#include <gtest/gtest.h>

#include "service/scripted_pipe.hpp"

namespace cv::service {
namespace {

using namespace std::chrono_literals;
using platform::PlatformError;
using testing::ScriptedServer;
using testing::Step;

std::expected<void, PlatformError> ok() { return {}; }
std::expected<void, PlatformError> fails(PlatformError e) { return std::unexpected(std::move(e)); }

answer::Error error_answer(ServiceErrorCode code, std::string text) { return {code, std::move(text)}; }

TEST(HelperClient, OpensOnFirstUseAndKeepsTheConnection) {
  ScriptedServer server;
  server.steps = {Step::reply(answer::Pong{2, 7}), Step::reply(answer::Ok{})};
  HelperClient client(std::string(kServicePipe), server.opener());
  EXPECT_EQ(server.opens, 0);

  auto first = client.helper_call(request::Ping{});
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(std::get<answer::Pong>(*first), (answer::Pong{2, 7}));
  auto second = client.helper_call(request::SendSas{});
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(server.opens, 1);
  EXPECT_EQ(server.received_on, (std::vector<int>{1, 1}));
  EXPECT_EQ(server.opened_names, (std::vector<std::string>{"\\\\.\\pipe\\corvane-service"}));
  EXPECT_EQ(server.open_timeouts, (std::vector<std::chrono::nanoseconds>{100ms}));
}

TEST(HelperClient, RetryRules) {
  struct Case {
    const char* name;
    std::deque<Step> steps;
    std::deque<std::optional<IoError>> connects;
    int opens;
    int closed;                          // connections dropped after a failed request
    std::optional<IoError::Kind> error;  // none: the call succeeds
  };
  const IoError denied = IoError::of(IoError::Kind::Other, "access denied");
  const Case cases[] = {
      {"timeout is not retried", {Step::read_fails(testing::timed_out()), Step::reply(answer::Ok{})}, {}, 1, 1,
       IoError::Kind::TimedOut},
      {"broken write retried on a new connection", {Step::write_fails(testing::broken_pipe()), Step::reply(answer::Ok{})},
       {}, 2, 1, std::nullopt},
      {"end of data retried on a new connection",
       {Step::read_fails(IoError::of(IoError::Kind::UnexpectedEof)), Step::reply(answer::Ok{})}, {}, 2, 1, std::nullopt},
      {"second broken pipe is returned",
       {Step::read_fails(testing::broken_pipe()), Step::read_fails(testing::broken_pipe()), Step::reply(answer::Ok{})},
       {}, 2, 2, IoError::Kind::BrokenPipe},
      {"broken pipe then a timeout", {Step::read_fails(testing::broken_pipe()), Step::read_fails(testing::timed_out())},
       {}, 2, 2, IoError::Kind::TimedOut},
      {"failed connect is not retried", {Step::reply(answer::Ok{})}, {testing::not_found()}, 1, 0, IoError::Kind::NotFound},
      {"connect failing on the retry is returned", {Step::read_fails(testing::broken_pipe()), Step::reply(answer::Ok{})},
       {std::nullopt, denied}, 2, 1, IoError::Kind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.steps = c.steps;
    server.connects = c.connects;
    HelperClient client(std::string(kServicePipe), server.opener());
    auto r = client.helper_call(request::SendSas{});
    EXPECT_EQ(server.opens, c.opens);
    EXPECT_EQ(server.closed, c.closed);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(std::get<answer::Ok>(*r), answer::Ok{});
    }
  }
}

TEST(HelperClient, AFailedRequestMakesTheNextCallReconnect) {
  ScriptedServer server;
  server.steps = {Step::read_fails(testing::timed_out()), Step::reply(answer::Ok{})};
  HelperClient client(std::string(kServicePipe), server.opener());
  EXPECT_FALSE(client.helper_call(request::SendSas{}).has_value());
  EXPECT_TRUE(client.helper_call(request::SendSas{}).has_value());
  EXPECT_EQ(server.received_on, (std::vector<int>{1, 2}));
}

TEST(HelperClient, ServiceAvailableIsCachedForTwoWholeSeconds) {
  ManualClock clock;
  ScriptedServer server;
  server.steps = {Step::reply(answer::Pong{1, 4}), Step::reply(answer::Error{ServiceErrorCode::Failed, "busy"})};
  HelperClient client(std::string(kServicePipe), server.opener(), clock);

  EXPECT_TRUE(client.service_available());  // any protocol version counts
  clock.advance(1s);
  EXPECT_TRUE(client.service_available());
  clock.advance(1900ms);  // 2.9 s: still two whole seconds
  EXPECT_TRUE(client.service_available());
  EXPECT_EQ(server.received.size(), 1u);

  clock.advance(100ms);  // 3 s
  EXPECT_FALSE(client.service_available());  // an answer other than Pong
  EXPECT_EQ(server.received.size(), 2u);
  EXPECT_EQ(server.received[1], ServiceRequest(request::Ping{}));
}

TEST(HelperClient, AMissingServiceIsNotAvailableAndThatIsCachedToo) {
  ManualClock clock;
  ScriptedServer server;
  server.connects = {testing::not_found(), testing::not_found()};
  HelperClient client(std::string(kServicePipe), server.opener(), clock);
  EXPECT_FALSE(client.service_available());
  clock.advance(2s);
  EXPECT_FALSE(client.service_available());
  EXPECT_EQ(server.opens, 1);
  clock.advance(1s);
  EXPECT_FALSE(client.service_available());
  EXPECT_EQ(server.opens, 2);
}

struct Outcome {
  const char* name;
  std::optional<ServiceResponse> answer;  // else `error` twice (a retried failure fails again)
  IoError error;
  std::optional<PlatformError> expected;  // none: success
};

HelperSystemServices services(ScriptedServer& server, const Outcome& o, LocalSystem local = {}) {
  if (o.answer) {
    server.steps = {Step::reply(*o.answer)};
  } else if (o.error.kind == IoError::Kind::NotFound) {
    server.connects = {o.error};
  } else {
    server.steps = {Step::read_fails(o.error), Step::read_fails(o.error)};
  }
  if (!local.is_elevated) local.is_elevated = [] { return false; };
  return HelperSystemServices(nullptr, std::move(local),
                              std::make_unique<HelperClient>(std::string(kServicePipe), server.opener()));
}

void expect_result(const std::expected<void, PlatformError>& r, const std::optional<PlatformError>& expected) {
  if (!expected) {
    EXPECT_TRUE(r.has_value()) << r.error().debug();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), *expected) << r.error().debug();
  }
}

TEST(HelperSystemServices, SendSasOutcomes) {
  const IoError none;
  const Outcome rows[] = {
      {"ok", answer::Ok{}, none, std::nullopt},
      {"unsupported", error_answer(ServiceErrorCode::Unsupported, "sas.dll missing"), none,
       PlatformError::other("Strg+Alt+Entf nicht verfügbar: sas.dll missing")},
      {"disabled", error_answer(ServiceErrorCode::Disabled, "switched off"), none,
       PlatformError::other("Strg+Alt+Entf nicht verfügbar: switched off")},
      {"policy", error_answer(ServiceErrorCode::SasNotAllowed, "policy 0"), none,
       PlatformError::other("Strg+Alt+Entf ist nicht erlaubt: Richtlinie SoftwareSASGeneration muss 1 oder 3 sein")},
      {"bad request", error_answer(ServiceErrorCode::BadRequest, "bad payload: truncated"), none,
       PlatformError::other("bad payload: truncated")},
      {"failed", error_answer(ServiceErrorCode::Failed, "SendSAS failed"), none, PlatformError::other("SendSAS failed")},
      {"other answer", answer::Pong{2, 5}, none, PlatformError::other("unexpected service answer: Pong { version: 2, pid: 5 }")},
      {"no service", std::nullopt, testing::not_found(), PlatformError::unsupported("the Corvane service is not running")},
      {"timed out", std::nullopt, testing::timed_out(), PlatformError::other("service pipe: pipe operation timed out")},
      {"broken", std::nullopt, testing::broken_pipe(), PlatformError::other("service pipe: broken pipe")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server;
    auto s = services(server, row);
    expect_result(s.send_sas(), row.expected);
    if (row.answer) {
      EXPECT_EQ(server.received, (std::vector<ServiceRequest>{request::SendSas{}}));
    }
  }
}

TEST(HelperSystemServices, MakeNetworkPrivateThroughTheService) {
  const IoError none;
  const Outcome rows[] = {
      {"ok", answer::Ok{}, none, std::nullopt},
      {"error", error_answer(ServiceErrorCode::Failed, "SetCategory: access denied"), none,
       PlatformError::other("SetCategory: access denied")},
      {"other answer", answer::SecureNoFrame{}, none, PlatformError::other("unexpected service answer: SecureNoFrame")},
      {"no service", std::nullopt, testing::not_found(),
       PlatformError::other("Corvane läuft ohne Administratorrechte und der Dienst ist nicht erreichbar. Stelle das "
                            "Netzwerk in den Windows-Einstellungen auf „Privat“.")},
      {"broken", std::nullopt, testing::broken_pipe(), PlatformError::other("service pipe: broken pipe")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server;
    bool local_called = false;
    LocalSystem local;
    local.set_network_private_local = [&]() -> std::expected<std::vector<std::string>, PlatformError> {
      local_called = true;
      return std::vector<std::string>{};
    };
    auto s = services(server, row, std::move(local));
    expect_result(s.make_network_private(), row.expected);
    EXPECT_FALSE(local_called);
    if (row.answer) {
      EXPECT_EQ(server.received, (std::vector<ServiceRequest>{request::MakeNetworkPrivate{}}));
    }
  }
}

TEST(HelperSystemServices, MakeNetworkPrivateWhenElevatedIsLocal) {
  for (const bool local_fails : {false, true}) {
    ScriptedServer server;
    LocalSystem local;
    local.is_elevated = [] { return true; };
    local.set_network_private_local = [&]() -> std::expected<std::vector<std::string>, PlatformError> {
      if (local_fails) return std::unexpected(PlatformError::os(-2147024891, "SetCategory: Access is denied."));
      return std::vector<std::string>{"Café"};
    };
    HelperSystemServices s(nullptr, std::move(local), std::make_unique<HelperClient>(std::string(kServicePipe), server.opener()));
    const auto r = s.make_network_private();
    if (local_fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), PlatformError::other("SetCategory: Access is denied."));
    } else {
      EXPECT_TRUE(r.has_value());
    }
    EXPECT_EQ(server.opens, 0);  // the service is not asked
  }
}

TEST(HelperSystemServices, NetworkFactsComeFromTheNetworkFacility) {
  class Facts final : public platform::SystemServices {
  public:
    std::optional<std::vector<std::string>> public_networks() override { return std::vector<std::string>{"Hotel"}; }
    std::optional<std::string> route_interface(const asio::ip::address&) override { return "WireGuard"; }
  };
  ScriptedServer server;
  HelperSystemServices s(std::make_shared<Facts>(), LocalSystem{},
                         std::make_unique<HelperClient>(std::string(kServicePipe), server.opener()));
  EXPECT_EQ(s.public_networks(), (std::vector<std::string>{"Hotel"}));
  EXPECT_EQ(s.route_interface(asio::ip::make_address("10.0.0.2")), std::optional<std::string>("WireGuard"));
  EXPECT_EQ(server.opens, 0);
}

TEST(CableMic, TheServiceSwitchesItOrElseItIsSwitchedDirectly) {
  struct Row {
    const char* name;
    std::optional<ServiceResponse> answer;  // none: the service is missing
    bool fallback;
  };
  const Row rows[] = {
      {"ok", answer::Ok{}, false},
      {"error", error_answer(ServiceErrorCode::Failed, "no cable"), true},
      {"other answer", answer::Pong{2, 1}, true},
      {"no service", std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server;
    if (row.answer) server.steps = {Step::reply(*row.answer)};
    else server.connects = {testing::not_found()};
    std::vector<bool> direct;
    auto callback = make_cable_mic_callback(
        [&](bool visible) {
          direct.push_back(visible);
          return fails(PlatformError::device_not_found("CABLE Output"));
        },
        std::make_unique<HelperClient>(std::string(kServicePipe), server.opener()));
    const auto r = callback(false, true);
    if (row.answer) {
      EXPECT_EQ(server.received, (std::vector<ServiceRequest>{request::SetCableMic{false, true}}));
    }
    if (row.fallback) {
      EXPECT_EQ(direct, (std::vector<bool>{false}));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), PlatformError::device_not_found("CABLE Output"));  // the direct switch's result
    } else {
      EXPECT_TRUE(direct.empty());
      EXPECT_TRUE(r.has_value());
    }
  }
}

TEST(CableMic, TheDirectSwitchShowsTheMicUnlessItIsManagedAndHidden) {
  const std::tuple<bool, bool, bool> rows[] = {{true, true, true}, {false, true, false}, {false, false, true}, {true, false, true}};
  for (const auto& [visible, managed, shown] : rows) {
    ScriptedServer server;
    server.connects = {testing::not_found()};
    HelperClient client(std::string(kServicePipe), server.opener());
    std::optional<bool> got;
    EXPECT_TRUE(set_cable_mic_via_service(client, visible, managed, [&](bool v) {
                  got = v;
                  return ok();
                }).has_value());
    EXPECT_EQ(got, shown) << visible << managed;
  }
}

TEST(ActivateRealDisplays, AnswersAndTheConnectionIsClosedEveryTime) {
  struct Row {
    const char* name;
    std::optional<Step> step;  // none: the connect fails
    std::optional<PlatformError> expected;
  };
  const Row rows[] = {
      {"ok", Step::reply(answer::Ok{}), std::nullopt},
      {"error", Step::reply(error_answer(ServiceErrorCode::Failed, "SetDisplayConfig failed")),
       PlatformError::other("SetDisplayConfig failed")},
      {"other answer", Step::reply(answer::SecureNoFrame{}), PlatformError::other("unexpected helper answer: SecureNoFrame")},
      {"timed out", Step::read_fails(testing::timed_out()), PlatformError::other("helper pipe: pipe operation timed out")},
      {"no helper", std::nullopt,
       PlatformError::other("helper pipe: The system cannot find the file specified. (os error 2)")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server;
    if (row.step) server.steps = {*row.step};
    else server.connects = {testing::not_found()};
    expect_result(activate_real_displays(server.opener()), row.expected);
    EXPECT_EQ(server.opens, 1);  // never retried
    EXPECT_EQ(server.opened_names, (std::vector<std::string>{"\\\\.\\pipe\\corvane-helper"}));
    EXPECT_EQ(server.open_timeouts, (std::vector<std::chrono::nanoseconds>{500ms}));
    EXPECT_EQ(server.closed, row.step ? 1 : 0);
  }
}

}  // namespace
}  // namespace cv::service
