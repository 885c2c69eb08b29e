// The connection server over a real socket pair: the client side is a plain blocking socket
// driven by the test, the server runs on an io_context thread of its own.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>
#include <set>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/channel.hpp"
#include "ui/line.hpp"
#include "ui/server.hpp"
#include "platform-sim/ui_pipe_sim.hpp"

namespace cv::ui {
namespace {

using nlohmann::json;

class ChannelPushes final : public PushSource {
public:
  explicit ChannelPushes(UnboundedMpsc<PushItem>::Receiver rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<PushItem>> next() override { co_return co_await rx_.recv(); }

private:
  UnboundedMpsc<PushItem>::Receiver rx_;
};

// Answers get_state with a state named "first", ping with pong, and set_focus only once the
// test releases it; everything else fails. Pushes come from what the test sends.
class FakeBackend final : public UiBackend {
public:
  std::atomic<bool> stopped{false};
  std::atomic<int> carried_out{0};
  Notify release_focus;

  std::atomic<int> in_backend{0};
  std::atomic<int> most_in_backend{0};

  asio::awaitable<RequestResult> request(UiRequest r) override {
    if (stopped) co_return std::unexpected(std::string("engine stopped"));
    const int now = ++in_backend;
    for (int m = most_in_backend.load(); now > m && !most_in_backend.compare_exchange_weak(m, now);) {
    }
    if (std::holds_alternative<req::SetFocus>(r)) co_await release_focus.wait();
    --in_backend;
    ++carried_out;
    if (std::holds_alternative<req::GetState>(r)) {
      AppState s;
      s.device.name = "first";
      co_return app_state_to_value(s);
    }
    if (std::holds_alternative<req::Ping>(r) || std::holds_alternative<req::SetFocus>(r)) {
      co_return json{{"pong", true}};
    }
    co_return std::unexpected(std::string("nope"));
  }
  std::unique_ptr<PushSource> subscribe() override {
    auto [tx, rx] = UnboundedMpsc<PushItem>::create();
    std::lock_guard lk(mu);
    pushes.push_back(std::move(tx));
    return std::make_unique<ChannelPushes>(std::move(rx));
  }
  void push(PushItem item) {
    std::lock_guard lk(mu);
    for (auto& tx : pushes) tx.send(item);
  }
  std::size_t subscribers() {
    std::lock_guard lk(mu);
    return pushes.size();
  }

  std::mutex mu;
  std::vector<UnboundedMpsc<PushItem>::Sender> pushes;
};

// The test's end of one connection.
struct Client {
  int fd = -1;
  std::string buf;
  Client() = default;
  Client(Client&& o) noexcept : fd(std::exchange(o.fd, -1)), buf(std::move(o.buf)) {}
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void send(std::string_view text) const {
    while (!text.empty()) {
      const auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void end_writing() const { ::shutdown(fd, SHUT_WR); }
  // The next line, or none at the end of the stream (or after a generous limit).
  std::optional<std::string> line() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[65536];
      const auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
  json next() {
    auto l = line();
    EXPECT_TRUE(l.has_value()) << "a line was expected";
    return l ? json::parse(*l) : json();
  }
};

struct Server {
  asio::io_context io{2};
  std::vector<std::thread> threads;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::atomic<int> ended{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};

  ~Server() {
    backend->release_focus.notify_one();
    {
      std::lock_guard lk(backend->mu);
      backend->pushes.clear();  // the forwarders end
    }
    work.reset();
    for (auto& t : threads) t.join();
  }
  void start() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // `buffer` (when given) is the socket buffer size of both ends, so that a few lines fill them.
  Client connect(ConnectionLimits limits = {}, int buffer = 0) {
    asio::local::stream_protocol::socket server(io), client(io);
    asio::local::connect_pair(server, client);
    if (buffer > 0) {
      for (auto* s : {&server, &client}) {
        s->set_option(asio::socket_base::send_buffer_size(buffer));
        s->set_option(asio::socket_base::receive_buffer_size(buffer));
      }
    }
    Client c;
    c.fd = client.release();
    auto stream = platform::sim::make_socket_stream(std::move(server));
    asio::co_spawn(asio::make_strand(io), ui_connection(std::move(stream), backend, limits),
                   [this](std::exception_ptr) { ++ended; });
    return c;
  }
  bool wait_for(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

std::shared_ptr<const AppState> named_state(std::string name) {
  auto s = std::make_shared<AppState>();
  s->device.name = std::move(name);
  return s;
}

TEST(UiConnection, StatePushFirstThenRepliesForReadableLines) {
  Server srv;
  srv.start();
  auto c = srv.connect();
  // Sent before the connection has even fetched its state.
  c.send("{\"id\":1,\"req\":{\"type\":\"ping\"}}\r\n"
         "\n   \n"
         "{\"id\":2}\n"                                      // no request: answered with the reader's error
         "{\"id\":4,\"req\":{\"type\":\"ping\"}} x\n"       // text after the value: the reader's error
         "{\"id\":5,\"req\":{\"type\":\"ping\"},\"extra\":1}\n"
         "[6,{\"type\":\"ping\"}]\n"
         "{\"id\":5,\"req\":{\"type\":\"get_config\"}}\n");
  const auto first = c.next();
  EXPECT_EQ(first["push"]["type"], "state");
  EXPECT_EQ(first["push"]["state"]["device"]["name"], "first");
  std::multiset<std::string> replies;
  for (int i = 0; i < 6; ++i) {
    auto r = c.next();
    ASSERT_TRUE(r.contains("id")) << r.dump();
    replies.insert(r.dump());
  }
  EXPECT_EQ(replies.count(R"({"data":{"pong":true},"id":1,"ok":true})"), 1U);
  EXPECT_EQ(replies.count(R"({"data":{"pong":true},"id":5,"ok":true})"), 1U);
  EXPECT_EQ(replies.count(R"({"data":{"pong":true},"id":6,"ok":true})"), 1U);
  EXPECT_EQ(replies.count(R"({"error":"nope","id":5,"ok":false})"), 1U);
  for (int refused : {2, 4}) {
    bool found = false;
    for (const auto& r : replies) found = found || (json::parse(r)["id"] == refused && json::parse(r)["ok"] == false);
    EXPECT_TRUE(found) << refused;
  }

  // The reply line's own form: id, ok, data, compact.
  c.send("{\"id\":18446744073709551615,\"req\":{\"type\":\"ping\"}}\n");
  EXPECT_EQ(c.line(), R"({"id":18446744073709551615,"ok":true,"data":{"pong":true}})");

  // Pushes follow in broadcast order; lost ones leave no line.
  ASSERT_TRUE(srv.wait_for([&] { return srv.backend->subscribers() == 1; }));
  srv.backend->push(named_state("second"));
  srv.backend->push(PushesLost{36});
  srv.backend->push(std::make_shared<const UiEvent>(ev::Notification{NotificationLevel::info, "hallo"}));
  EXPECT_EQ(c.next()["push"]["state"]["device"]["name"], "second");
  EXPECT_EQ(c.line(), R"({"push":{"type":"event","event":{"kind":"notification","level":"info","text":"hallo"}}})");
}

TEST(UiConnection, LastLineWithoutNewlineIsCarriedOutAndTheConnectionEnds) {
  Server srv;
  srv.start();
  auto c = srv.connect();
  c.send("{\"id\":9,\"req\":{\"type\":\"ping\"}}");
  c.end_writing();
  EXPECT_EQ(c.next()["push"]["type"], "state");
  EXPECT_EQ(c.next()["id"], 9);
  EXPECT_FALSE(c.line().has_value()) << "the connection ends after the last reply";
  EXPECT_TRUE(srv.wait_for([&] { return srv.ended == 1; }));
}

TEST(UiConnection, BytesThatAreNotUtf8EndTheConnectionAfterEarlierReplies) {
  Server srv;
  srv.start();
  auto c = srv.connect();
  c.send("{\"id\":1,\"req\":{\"type\":\"ping\"}}\n{\"id\":2,\"req\":{\"type\":\"ping\"},\"x\":\"\xff\"}\n"
         "{\"id\":3,\"req\":{\"type\":\"ping\"}}\n");
  EXPECT_EQ(c.next()["push"]["type"], "state");
  EXPECT_EQ(c.next()["id"], 1);
  EXPECT_FALSE(c.line().has_value());
  EXPECT_TRUE(srv.wait_for([&] { return srv.ended == 1; }));
}

// A line that cannot be answered (its id unreadable, or too long to read) ends the connection
// after the replies to the lines before it: its client must not wait for a reply for ever.
TEST(UiConnection, ALineThatCannotBeAnsweredEndsTheConnectionAfterEarlierReplies) {
  const std::string too_long = "{\"id\":2,\"req\":{\"type\":\"ping\"},\"x\":\"" + std::string(kMaxLineBytes + 16, 'x');
  const std::string cases[] = {
      "{\"id\":\"2\",\"req\":{\"type\":\"ping\"}}\n",
      "{\"req\":{\"type\":\"ping\",\"x\":1e999},\"id\":2}\n",
      "{\"req\":{\"type\":\"ping\"}}\n",
      too_long,  // no line end: the connection ends without waiting for it
  };
  for (const auto& bad : cases) {
    Server srv;
    srv.start();
    auto c = srv.connect();
    c.send("{\"id\":1,\"req\":{\"type\":\"ping\"}}\n");
    EXPECT_EQ(c.next()["push"]["type"], "state");
    EXPECT_EQ(c.next()["id"], 1);
    // The agent may close before it has read all of it.
    auto send_some = [&](std::string_view text) {
      while (!text.empty()) {
        const auto n = ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
      }
    };
    send_some(bad);
    send_some("{\"id\":9,\"req\":{\"type\":\"ping\"}}\n");
    EXPECT_FALSE(c.line().has_value()) << bad.substr(0, 60);
    EXPECT_TRUE(srv.wait_for([&] { return srv.ended == 1; })) << bad.substr(0, 60);
  }
}

// An id given twice names no one request to answer: the line is dropped like any other that
// is no envelope, and the requests after it are answered on the same connection.
TEST(UiConnection, AnIdGivenTwiceIsDroppedAndTheConnectionGoesOn) {
  for (const char* bad : {"{\"id\":2,\"id\":3,\"req\":{\"type\":\"ping\"}}\n", "{\"id\":2,\"req\":{\"type\":\"ping\"},\"id\":2}\n"}) {
    Server srv;
    srv.start();
    auto c = srv.connect();
    EXPECT_EQ(c.next()["push"]["type"], "state");
    c.send(bad);
    c.send("{\"id\":9,\"req\":{\"type\":\"ping\"}}\n");
    const auto reply = c.next();
    EXPECT_EQ(reply["id"], 9) << bad;
    EXPECT_EQ(reply["ok"], true) << bad;
    EXPECT_EQ(srv.ended, 0) << bad;
  }
}

TEST(UiConnection, AStoppedEngineGivesTheEmptyStateAndEngineStopped) {
  Server srv;
  srv.backend->stopped = true;
  srv.start();
  auto c = srv.connect();
  const auto first = c.next();
  EXPECT_EQ(first["push"]["state"]["device"]["name"], "");
  EXPECT_EQ(deserialize_app_state(first["push"]["state"]).value(), AppState{});
  c.send("{\"id\":1,\"req\":{\"type\":\"ping\"}}\n");
  EXPECT_EQ(c.line(), R"({"id":1,"ok":false,"error":"engine stopped"})");
}

// A request in flight when the client stops sending is still carried out and answered; the
// connection ends only after that.
TEST(UiConnection, ARequestInFlightIsAnsweredBeforeTheConnectionEnds) {
  Server srv;
  srv.start();
  auto c = srv.connect();
  c.send("{\"id\":1,\"req\":{\"type\":\"set_focus\",\"mode\":\"off\"}}\n{\"id\":2,\"req\":{\"type\":\"ping\"}}\n");
  c.end_writing();
  EXPECT_EQ(c.next()["push"]["type"], "state");
  EXPECT_EQ(c.next()["id"], 2) << "the later request is not held up by the earlier one";
  EXPECT_EQ(srv.ended, 0);
  srv.backend->release_focus.notify_one();
  EXPECT_EQ(c.next()["id"], 1);
  EXPECT_FALSE(c.line().has_value());
}

// A client that stops reading lags: it later gets the newest state, not every one it missed,
// and the other client is served meanwhile.
TEST(UiConnection, AClientThatStopsReadingLagsWithoutHoldingUpTheOther) {
  Server srv;
  srv.start();
  auto idle = srv.connect();
  auto busy = srv.connect();
  EXPECT_EQ(busy.next()["push"]["type"], "state");
  ASSERT_TRUE(srv.wait_for([&] { return srv.backend->subscribers() == 2; }));
  const std::string padding(16 * 1024, 'x');  // enough to fill the idle client's socket buffer soon
  constexpr int kStates = 400;
  for (int i = 1; i <= kStates; ++i) {
    srv.backend->push(named_state(fmt::format("{} {}", i, padding)));
    // The other client keeps up with every one of them.
    auto name = busy.next()["push"]["state"]["device"]["name"].get<std::string>();
    ASSERT_EQ(name, fmt::format("{} {}", i, padding));
  }
  srv.backend->push(std::make_shared<const UiEvent>(ev::Notification{NotificationLevel::info, "end"}));
  EXPECT_EQ(busy.next()["push"]["type"], "event");

  // Now the idle client reads: fewer states than were sent, the newest last, then the event.
  int states = 0;
  std::string last;
  for (;;) {
    auto msg = idle.next();
    ASSERT_TRUE(msg.contains("push"));
    if (msg["push"]["type"] == "event") break;
    ++states;
    last = msg["push"]["state"]["device"]["name"];
  }
  EXPECT_LT(states, kStates / 2);
  EXPECT_EQ(last, fmt::format("{} {}", kStates, padding));
}

// A backlog beyond the limit (lines that are not superseded, such as events and replies) drops
// the connection instead of holding memory for a client that never reads.
TEST(UiConnection, ABacklogBeyondTheLimitDropsTheConnection) {
  Server srv;
  srv.start();
  auto idle = srv.connect(ConnectionLimits{256 * 1024});
  ASSERT_TRUE(srv.wait_for([&] { return srv.backend->subscribers() == 1; }));
  const std::string text(4096, 'y');
  for (int i = 0; i < 1000 && srv.ended == 0; ++i) {
    srv.backend->push(std::make_shared<const UiEvent>(ev::Notification{NotificationLevel::info, text}));
  }
  EXPECT_TRUE(srv.wait_for([&] { return srv.ended == 1; })) << "the connection was dropped";
  // What the client still reads ends with the end of the stream.
  int lines = 0;
  while (idle.line()) ++lines;
  EXPECT_LT(lines, 1000);
}


std::string ping_lines(int from, int count) {
  std::string text;
  for (int i = from; i < from + count; ++i) text += fmt::format("{{\"id\":{},\"req\":{{\"type\":\"ping\"}}}}\n", i);
  return text;
}

// A client that pipelines requests and never reads its replies is not read on once its share
// is out: its requests wait in its own socket, the agent sees only a few of them, and another
// client is answered at once.
TEST(UiConnection, APipeliningClientThatDoesNotReadIsNotReadOn) {
#if defined(__SANITIZE_THREAD__)
  // Thousands of round trips take minutes under ThreadSanitizer; the sharing of the limits
  // between threads is covered by the two tests below.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  constexpr int kLines = 4000;  // several times what the small socket buffers below hold
  Server srv;
  srv.start();
  ConnectionLimits limits;
  limits.budget = std::make_shared<UiBudget>();
  auto flood = srv.connect(limits, 4096);
  // Written from a thread of its own: the agent stops reading long before all of it is sent.
  std::atomic<int> sent_lines{0};
  std::thread writer([&] {
    constexpr int kBatch = 500;
    for (int i = 0; i < kLines / kBatch; ++i) {
      const auto text = ping_lines(i * kBatch + 1, kBatch);
      std::string_view rest = text;
      while (!rest.empty()) {
        pollfd p{flood.fd, POLLOUT, 0};
        if (::poll(&p, 1, 20000) <= 0) return;  // the agent has stopped reading for good
        const auto n = ::send(flood.fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        if (n > 0) {
          rest.remove_prefix(static_cast<std::size_t>(n));
        } else {
          // A small buffer can poll writable and still have no room for a send: no spinning.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      sent_lines += kBatch;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Its first state, its share, and what the small socket buffers hold; all of them before.
  EXPECT_LT(srv.backend->carried_out.load(), kLines / 2) << "the unread client's requests were all taken in";
  EXPECT_LE(srv.backend->most_in_backend.load(), static_cast<int>(limits.max_in_flight) + 1);

  auto other = srv.connect(limits);
  EXPECT_EQ(other.next()["push"]["type"], "state");
  const auto t0 = std::chrono::steady_clock::now();
  other.send("{\"id\":7,\"req\":{\"type\":\"ping\"}}\n");
  EXPECT_EQ(other.next()["id"], 7);
  // Behind at most the flooding client's share; without the bound, behind all it had sent.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_LT(limits.budget->bytes(), 4u * 1024 * 1024);

  // Once the client reads, everything it sent is answered.
  int replies = 0;
  while (replies < kLines) {
    auto l = flood.line();
    if (!l) break;
    if (l->starts_with("{\"id\":")) ++replies;
  }
  writer.join();
  EXPECT_EQ(sent_lines.load(), kLines);
  EXPECT_EQ(replies, kLines);
}

// The requests of all connections together that the agent holds are bounded: clients that each
// keep their share out wait for a place, and get one as answers come.
TEST(UiConnection, RequestsOfAllConnectionsTogetherAreBounded) {
  Server srv;
  srv.start();
  ConnectionLimits limits;
  limits.budget = std::make_shared<UiBudget>(UiBudget::Limits{64u << 20, 256u << 10, 5});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(srv.connect(limits)));
    EXPECT_EQ(clients.back()->next()["push"]["type"], "state");
  }
  srv.backend->most_in_backend = 0;
  for (auto& c : clients) {
    std::string text;
    for (int j = 0; j < 4; ++j) text += fmt::format("{{\"id\":{},\"req\":{{\"type\":\"set_focus\",\"mode\":\"off\"}}}}\n", j);
    c->send(text);
  }
  ASSERT_TRUE(srv.wait_for([&] { return srv.backend->in_backend.load() == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(srv.backend->in_backend.load(), 5);
  // Each connection's first state came before: 3 requests carried out already.
  for (int i = 0; i < 12 && srv.backend->carried_out.load() < 15; ++i) {
    srv.backend->release_focus.notify_one();
    srv.wait_for([&, done = i + 4] { return srv.backend->carried_out.load() >= done; });
  }
  EXPECT_EQ(srv.backend->carried_out.load(), 15);
  EXPECT_LE(srv.backend->most_in_backend.load(), 5);
  for (auto& c : clients) {
    for (int j = 0; j < 4; ++j) EXPECT_TRUE(c->next().contains("id"));
  }
}

// Clients that send long lines and never end them cannot hold more than the budget of all
// connections: the one that would overdraw it is dropped, and a client of ordinary requests is
// still served.
TEST(UiConnection, LongUnendedLinesOfManyClientsStayWithinTheBudget) {
  Server srv;
  srv.start();
  ConnectionLimits limits;
  limits.budget = std::make_shared<UiBudget>(UiBudget::Limits{4u << 20, 64u << 10, 64});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Client>(srv.connect(limits)));
    EXPECT_EQ(clients.back()->next()["push"]["type"], "state");
  }
  const std::string chunk(64 * 1024, 'z');
  std::string start = "{\"id\":1,\"req\":{\"type\":\"send_files\",\"paths\":[\"";
  for (auto& c : clients) c->send(start);
  for (int round = 0; round < 24; ++round) {
    for (auto& c : clients) {
      pollfd p{c->fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      (void)::send(c->fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  ASSERT_TRUE(srv.wait_for([&] { return srv.ended.load() >= 1; })) << "nobody was dropped";
  EXPECT_LE(limits.budget->bytes(), (4u << 20) + 6 * (64u << 10));
  auto other = srv.connect(limits);
  EXPECT_EQ(other.next()["push"]["type"], "state");
  other.send("{\"id\":9,\"req\":{\"type\":\"ping\"}}\n");
  EXPECT_EQ(other.next()["id"], 9);
  clients.clear();  // the rest end, and everything they held is given back
  ASSERT_TRUE(srv.wait_for([&] { return srv.ended.load() == 6; }));
  EXPECT_TRUE(srv.wait_for([&] { return limits.budget->bytes() < 64u * 1024; })) << limits.budget->bytes();
}
}  // namespace
}  // namespace cv::ui
