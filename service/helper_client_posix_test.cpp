// The helper client, the system services and the secure capture over the native transport,
// against fake servers on a thread of the test.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "service/helper_client.hpp"
#include "service/secure_capture.hpp"
#include "service/unix_pipe_server.hpp"

namespace cv::service {
namespace {

using platform::PlatformError;
using testing::UnixPipeServer;

class NativePipes : public testing::PipeFolderTest {};

TEST_F(NativePipes, WithoutTheServiceEveryOperationSaysSo) {
  LocalSystem local;
  local.is_elevated = [] { return false; };
  HelperSystemServices services(nullptr, std::move(local));
  EXPECT_FALSE(services.service_available());
  const auto sas = services.send_sas();
  ASSERT_FALSE(sas.has_value());
  EXPECT_EQ(sas.error(), PlatformError::unsupported("the Corvane service is not running"));
  const auto net = services.make_network_private();
  ASSERT_FALSE(net.has_value());
  EXPECT_EQ(net.error().text,
            "Corvane läuft ohne Administratorrechte und der Dienst ist nicht erreichbar. Stelle das Netzwerk in den "
            "Windows-Einstellungen auf „Privat“.");

  std::optional<bool> direct;
  auto mic = make_cable_mic_callback([&](bool visible) -> std::expected<void, PlatformError> {
    direct = visible;
    return {};
  });
  EXPECT_TRUE(mic(true, true).has_value());
  EXPECT_EQ(direct, std::optional<bool>(true));
}

TEST_F(NativePipes, OneConnectionServesCallAfterCall) {
  std::mutex mu;
  std::vector<int> seen_on;
  UnixPipeServer server(std::string(kServicePipe), [&](const ServiceRequest& r, int connection) -> std::optional<ServiceResponse> {
    std::lock_guard lk(mu);
    seen_on.push_back(connection);
    if (std::holds_alternative<request::SendSas>(r)) return answer::Ok{};
    return answer::Pong{2, 99};
  });
  HelperClient client;
  auto first = client.helper_call(request::SendSas{});
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto second = client.helper_call(request::Ping{});
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(std::get<answer::Pong>(*second).pid, 99u);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen_on, (std::vector<int>{1, 1}));
}

TEST_F(NativePipes, ConcurrentCallersAreServedOneAfterTheOther) {
  UnixPipeServer server(std::string(kServicePipe), [](const ServiceRequest& r, int) -> std::optional<ServiceResponse> {
    if (const auto* mic = std::get_if<request::SetCableMic>(&r)) {
      return answer::Error{ServiceErrorCode::Failed, mic->visible ? "shown" : "hidden"};
    }
    return answer::Pong{2, 1};
  });
  HelperClient client;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const bool visible = (t + i) % 2 == 0;
        const auto r = client.helper_call(request::SetCableMic{visible, true});
        const auto* e = r ? std::get_if<answer::Error>(&*r) : nullptr;
        if (!e || e->text != (visible ? "shown" : "hidden")) ++mismatches;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(mismatches.load(), 0);  // every caller got the answer to its own request
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(NativePipes, ABrokenConnectionIsReplacedOnce) {
  std::mutex mu;
  std::vector<int> seen_on;
  // The first connection dies without answering; the second answers.
  UnixPipeServer server(std::string(kServicePipe), [&](const ServiceRequest&, int connection) -> std::optional<ServiceResponse> {
    std::lock_guard lk(mu);
    seen_on.push_back(connection);
    if (connection == 1) return std::nullopt;
    return answer::Ok{};
  });
  HelperSystemServices services(nullptr, LocalSystem{});
  const auto r = services.send_sas();
  EXPECT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(server.connections(), 2);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen_on, (std::vector<int>{1, 2}));
}

TEST_F(NativePipes, SecureCaptureSessionEndsWhenTheHelperGoesAway) {
  std::mutex mu;
  int polls = 0;
  UnixPipeServer helper(std::string(kHelperPipe), [&](const ServiceRequest& r, int) -> std::optional<ServiceResponse> {
    std::lock_guard lk(mu);
    if (std::holds_alternative<request::Ping>(r)) return answer::Pong{2, 1};
    if (const auto* s = std::get_if<request::SecureStart>(&r)) return answer::SecureStarted{7, s->x, s->y, s->w, s->h};
    if (std::holds_alternative<request::SecurePoll>(r)) {
      if (++polls == 1) return answer::SecureFrame{1, "cv_secure_0", 1920, 1080, 5, 6, false, true};
      return std::nullopt;  // the helper ends (the desktop switched back)
    }
    return answer::Error{ServiceErrorCode::BadRequest, "not served by the helper pipe"};
  });
  SecureCapture capture;
  auto started = capture.start(0, 0, 1920, 1080);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->luid, 7u);
  auto f = capture.poll_frame(0, 100);
  ASSERT_TRUE(f.has_value()) << f.error();
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->name, "cv_secure_0");
  auto gone = capture.poll_frame(1, 100);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().starts_with("helper pipe: ")) << gone.error();
  auto after = capture.poll_frame(1, 100);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "secure capture not started");
}

}  // namespace
}  // namespace cv::service
