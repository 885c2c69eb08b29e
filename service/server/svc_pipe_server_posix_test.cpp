#include "service/server/svc_pipe_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>

#include <thread>

#include "platform-sim/ui_pipe_sim.hpp"
#include "service/helper_client.hpp"
#include "service/server/svc_control.hpp"
#include "service/server/svc_pipe_listener.hpp"
#include "service/unix_pipe_server.hpp"

namespace cv::service {
namespace {

using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;

// Waits (bounded, for a loaded machine) until `pred` holds.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class RecordingHandler final : public PipeHandler {
public:
  std::optional<ServiceResponse> handle(const ServiceRequest& r) override {
    std::lock_guard lk(mu);
    seen.push_back(r);
    if (is_capture_request(r)) capture_thread = std::this_thread::get_id();
    if (is_input_request(r)) return std::nullopt;
    if (std::holds_alternative<request::SecureStop>(r)) throw std::runtime_error("boom");
    return answer::Pong{2, static_cast<std::uint32_t>(seen.size())};
  }
  void client_gone() override { ++gone; }
  void capture_client_gone() override { ++capture_gone; }

  std::mutex mu;
  std::vector<ServiceRequest> seen;
  std::thread::id capture_thread;
  std::atomic<int> gone{0}, capture_gone{0};
};

class ConnectionTest : public ::testing::Test {
protected:
  ConnectionTest() : work_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ConnectionTest() override {
    shutdown_->set();
    work_.reset();
    thread_.join();
  }
  // A connected client socket (blocking, used from the test thread).
  Socket connect() {
    Socket server(io_), client(client_io_);
    asio::local::connect_pair(client, server);
    asio::co_spawn(io_,
                   serve_pipe_client(platform::sim::make_socket_stream(std::move(server)), "\\\\.\\pipe\\t", handler_,
                                     shutdown_, pool_.get_executor()),
                   asio::detached);
    return client;
  }
  static void send(Socket& s, const Bytes& b) { asio::write(s, asio::buffer(b)); }
  static Bytes frame(const Bytes& payload) {
    Bytes f = {static_cast<std::uint8_t>(payload.size() & 0xFF), static_cast<std::uint8_t>(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  }
  // The next answer, or none when the server closed the connection.
  static std::optional<ServiceResponse> next(Socket& s) {
    std::uint8_t head[2];
    std::error_code ec;
    asio::read(s, asio::buffer(head), ec);
    if (ec) return std::nullopt;
    Bytes p(head[0] | (head[1] << 8));
    asio::read(s, asio::buffer(p), ec);
    if (ec) return std::nullopt;
    auto r = decode_helper_reply(p);
    EXPECT_TRUE(r.has_value());
    return r ? std::optional(*r) : std::nullopt;
  }

  asio::io_context io_, client_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{1};
  std::thread thread_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
};

TEST_F(ConnectionTest, ABadFrameLengthDropsTheClientWithOneGoneCall) {
  for (const Bytes head : {Bytes{0, 0}, Bytes{1, 1}}) {  // 0 and 257
    handler_->gone = 0;
    auto c = connect();
    Bytes b = head;
    b.resize(300, 1);
    send(c, b);
    EXPECT_EQ(next(c), std::nullopt);
    EXPECT_TRUE(eventually([&] { return handler_->gone == 1; }));
  }
  EXPECT_TRUE(handler_->seen.empty());
}

TEST_F(ConnectionTest, FramesAreAnsweredInOrderWhateverTheWritesLookLike) {
  auto c = connect();
  Bytes two = encode_request_frame(request::Ping{});
  const Bytes q = encode_request_frame(request::QueryStatus{});
  two.insert(two.end(), q.begin(), q.end());
  send(c, two);
  EXPECT_EQ(next(c), ServiceResponse(answer::Pong{2, 1}));
  EXPECT_EQ(next(c), ServiceResponse(answer::Pong{2, 2}));
  // One frame in three writes; an input request in between gets no answer.
  send(c, encode_request_frame(request::Key{4, true}));
  const Bytes f = encode_request_frame(request::Ping{});
  send(c, Bytes(f.begin(), f.begin() + 1));
  std::this_thread::sleep_for(10ms);
  send(c, Bytes(f.begin() + 1, f.begin() + 2));
  send(c, Bytes(f.begin() + 2, f.end()));
  EXPECT_EQ(next(c), ServiceResponse(answer::Pong{2, 4}));
}

TEST_F(ConnectionTest, UndecodablePayloadsAreAnsweredAndTheConnectionStays) {
  auto c = connect();
  const std::pair<Bytes, std::string> cases[] = {
      {{0x0A}, "unknown tag 0xa"},
      {{0x00}, "unknown tag 0x0"},
      {{0x16}, "unknown tag 0x16"},
      {{16, 4, 0, 1, 0}, "bad payload: trailing bytes"},
      {{16, 4, 0, 2, 0}, "bad payload: bool"},
      {{16, 4, 0}, "bad payload: truncated"},
      {{19, 0, 1}, "bad payload: button"},
      {{19, 6, 1}, "bad payload: button"},
      {{4, 2}, "bad payload: bool"},
      {{4, 0}, "bad payload: truncated"},
      {{1, 0}, "bad payload: trailing bytes"},
  };
  for (const auto& [payload, text] : cases) {
    send(c, frame(payload));
    EXPECT_EQ(next(c), ServiceResponse(answer::Error{ServiceErrorCode::BadRequest, text}));
  }
  send(c, encode_request_frame(request::Ping{}));
  EXPECT_TRUE(next(c).has_value());
}

TEST_F(ConnectionTest, APartialFrameThenCloseGetsNoReplyAndOneGoneCall) {
  {
    auto c = connect();
    send(c, Bytes{5, 0, 1, 2});
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(eventually([&] { return handler_->gone == 1; }));
  EXPECT_TRUE(handler_->seen.empty());
  EXPECT_EQ(handler_->capture_gone, 0);
}

TEST_F(ConnectionTest, CaptureRequestsRunOnThePoolAndEndWithTheCaptureGoneCall) {
  {
    auto c = connect();
    send(c, encode_request_frame(request::SecurePoll{0, 10}));
    EXPECT_EQ(next(c), ServiceResponse(answer::Pong{2, 1}));
    send(c, encode_request_frame(request::SecureStop{}));  // the handler throws
    EXPECT_EQ(next(c), ServiceResponse(answer::Error{ServiceErrorCode::Failed, "capture handler failed"}));
    send(c, encode_request_frame(request::Key{4, true}));
    send(c, encode_request_frame(request::Ping{}));
    EXPECT_TRUE(next(c).has_value());
  }
  EXPECT_TRUE(eventually([&] { return handler_->capture_gone == 1; }));
  EXPECT_EQ(handler_->gone, 0);
  EXPECT_NE(handler_->capture_thread, thread_.get_id());
}

TEST_F(ConnectionTest, ShutdownClosesConnectedClientsAfterTheirGoneCall) {
  auto c = connect();
  send(c, encode_request_frame(request::Ping{}));
  ASSERT_TRUE(next(c).has_value());
  shutdown_->set();
  EXPECT_EQ(next(c), std::nullopt);
  EXPECT_TRUE(eventually([&] { return handler_->gone == 1; }));
}

// The accept loop over a listener whose instances never connect.
class FakeInstance final : public PipeInstance {
public:
  explicit FakeInstance(std::vector<PipeAccess>& applied) : applied_(applied) {}
  asio::awaitable<std::expected<std::unique_ptr<platform::UiPipeStream>, IoError>> connect() override {
    co_await never_.wait();
    co_return std::unexpected(IoError::of(IoError::Kind::Other, "never"));
  }
  std::expected<void, std::string> apply_access(const PipeAccess& a) override {
    applied_.push_back(a);
    return {};
  }

private:
  std::vector<PipeAccess>& applied_;
  Notify never_;
};

class FakeListener final : public PipeListener {
public:
  std::expected<std::unique_ptr<PipeInstance>, std::string> create_instance(bool first, const PipeAccess& a) override {
    std::lock_guard lk(mu);
    created.emplace_back(first, a);
    if (fail_next > 0) {
      --fail_next;
      return std::unexpected("All pipe instances are busy.");
    }
    return std::make_unique<FakeInstance>(applied);
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return created.size();
  }
  std::mutex mu;
  int fail_next = 0;
  std::vector<std::pair<bool, PipeAccess>> created;
  std::vector<PipeAccess> applied;
};

TEST(AcceptLoop, AChangedUserIsPutOnTheWaitingInstanceAndFirstIsAskedOnlyUntilASuccess) {
  asio::io_context io;
  FakeListener listener;
  listener.fail_next = 2;
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto changed = std::make_shared<AccessChanged>();
  std::mutex sid_mu;
  std::optional<std::string> sid = "S-1-5-21-1";
  PipeServerParams p;
  p.name = "\\\\.\\pipe\\corvane-service";
  p.access = [&] {
    std::lock_guard lk(sid_mu);
    return PipeAccess{sid, true};
  };
  p.handler = std::make_shared<RecordingHandler>();
  p.shutdown = shutdown;
  p.access_changed = changed;
  p.blocking = io.get_executor();
  p.retry_delay = 1ms;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await run_pipe_server(listener, p);
    ended = true;
  }, asio::detached);
  std::thread t([&] { io.run(); });
  ASSERT_TRUE(eventually([&] { return listener.count() == 3; }));
  {
    std::lock_guard lk(sid_mu);
    sid = "S-1-5-21-2";
  }
  changed->notify_one();
  ASSERT_TRUE(eventually([&] { return listener.count() == 4; }));
  {
    std::lock_guard lk(sid_mu);
    sid.reset();
  }
  changed->notify_one();
  ASSERT_TRUE(eventually([&] { return listener.count() == 5; }));
  shutdown->set();
  t.join();
  EXPECT_TRUE(ended);
  std::lock_guard lk(listener.mu);
  std::vector<bool> firsts;
  for (const auto& c : listener.created) firsts.push_back(c.first);
  EXPECT_EQ(firsts, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(listener.created[3].second.user_sid, "S-1-5-21-2");
  // The pipe object itself carries the new user, then the system account only.
  EXPECT_EQ(listener.applied, (std::vector<PipeAccess>{{"S-1-5-21-2", true}, {std::nullopt, true}}));
}

// The service pipe served natively over the stand-in pipe, with the agent's own client.
class NativeServicePipe : public testing::PipeFolderTest {};

TEST_F(NativeServicePipe, TheAgentsHelperClientIsAnswered) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const std::string name = "\\\\.\\pipe\\corvane-service";
  auto listener = make_pipe_listener(io.get_executor(), name);
  auto mic = std::make_shared<CableMicState>(
      dir_.path() / "cable-mic.json",
      [](bool) -> std::expected<void, platform::PlatformError> {
        return std::unexpected(platform::PlatformError::device_not_found("CABLE Output"));
      },
      [](const std::filesystem::path&, std::string_view) -> std::expected<void, std::string> { return {}; });
  auto state = std::make_shared<ServiceState>(mic);
  state->publish_helper({4321, 1, true});
  auto shutdown = std::make_shared<ShutdownSignal>();
  PipeServerParams p;
  p.name = name;
  p.access = [state] { return state->service_pipe_access(); };
  p.handler = std::make_shared<ServicePipeHandler>(
      std::make_shared<DisabledSasSender>(), state,
      []() -> std::expected<std::vector<std::string>, NetworkError> {
        return std::unexpected(NetworkError{"Not implemented.", "Not implemented. (0x80004001)"});
      },
      static_cast<std::uint32_t>(::getpid()));
  p.shutdown = shutdown;
  p.access_changed = state->access_changed;
  p.blocking = pool.get_executor();
  asio::co_spawn(io, run_pipe_server(*listener, p), asio::detached);
  std::thread t([&] { io.run(); });

  HelperClient client(name);
  const auto call = [&](const ServiceRequest& q) -> ServiceResponse {
    auto a = client.helper_call(q);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().display());
    return a ? *a : ServiceResponse(answer::Ok{});
  };
  CallResult r;
  ASSERT_TRUE(eventually([&] {
    r = client.helper_call(request::Ping{});
    return r.has_value();
  }));
  EXPECT_EQ(*r, ServiceResponse(answer::Pong{2, static_cast<std::uint32_t>(::getpid())}));
  EXPECT_EQ(call(request::QueryStatus{}), ServiceResponse(answer::HelperStatus{true, 4321, 1}));
  EXPECT_EQ(call(request::SendSas{}),
            ServiceResponse(answer::Error{ServiceErrorCode::Disabled, "SendSAS disabled (--no-sas)"}));
  auto mic_reply = client.helper_call(request::SetCableMic{false, true});
  ASSERT_TRUE(mic_reply.has_value());
  ASSERT_TRUE(std::holds_alternative<answer::Error>(*mic_reply));
  EXPECT_EQ(std::get<answer::Error>(*mic_reply).code, ServiceErrorCode::Failed);
  EXPECT_NE(std::get<answer::Error>(*mic_reply).text.find("CABLE Output"), std::string::npos);
  EXPECT_EQ(call(request::SecurePoll{0, 5}),
            ServiceResponse(answer::Error{ServiceErrorCode::BadRequest, "not served by the service pipe"}));
  EXPECT_EQ(call(request::MakeNetworkPrivate{}),
            ServiceResponse(answer::Error{ServiceErrorCode::Failed, "Not implemented."}));
  EXPECT_TRUE(client.service_available());
  const auto sas = send_sas_result(client.helper_call(request::SendSas{}));
  ASSERT_FALSE(sas.has_value());
  EXPECT_NE(sas.error().display().find("SendSAS disabled (--no-sas)"), std::string::npos);
  shutdown->set();
  t.join();
  pool.join();
}

}  // namespace
}  // namespace cv::service
