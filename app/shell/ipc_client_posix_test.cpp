// The pipe client against an in-process agent on the other end of a Unix socket pair.
#include "app/shell/ipc_client.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "app/shell/test_support.hpp"

namespace cv::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;

// Braced JSON stays out of coroutine bodies: g++ 12 cannot compile it there.
const json kPing = {{"type", "ping"}};
const json kSetFeature = {{"type", "set_feature"}, {"feature", "clipboard"}, {"enabled", true}};

struct Rig {
  asio::io_context io;
  testing::RecordingListener listener;
  IpcClient client{io.get_executor(), listener, 200ms};
  Socket agent{io};
  std::unique_ptr<agent::ClientPipe> pipe;
  asio::streambuf in;
  bool loop_done = false;
  std::exception_ptr failure;

  Rig() { fresh_pipe(); }

  void fresh_pipe() {
    Socket app(io);
    agent = Socket(io);
    asio::local::connect_pair(app, agent);
    pipe = std::make_unique<agent::StreamClientPipe<Socket>>(std::move(app));
  }

  void connect() {
    loop_done = false;
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
      co_await client.read_loop(*pipe);
      loop_done = true;
    }, asio::detached);
  }

  // The agent's next line, without its line feed.
  asio::awaitable<std::string> line() {
    const std::size_t n = co_await asio::async_read_until(agent, in, '\n', asio::use_awaitable);
    const auto b = asio::buffers_begin(in.data());
    std::string s(b, b + static_cast<std::ptrdiff_t>(n) - 1);
    in.consume(n);
    co_return s;
  }
  asio::awaitable<void> say(std::string text) { co_await asio::async_write(agent, asio::buffer(text), asio::use_awaitable); }

  // The refresh after a connect asks for the configuration and the state: both refused here.
  asio::awaitable<void> refuse_refresh() {
    for (int i = 0; i < 2; ++i) {
      const auto l = json::parse(co_await line());
      co_await say(fmt::format(R"({{"id":{},"ok":false,"error":"no"}})" "\n", l["id"].get<std::uint64_t>()));
    }
  }

  // Lets the other coroutines run until `pred` holds (a bounded number of turns, no clock).
  asio::awaitable<bool> until(std::function<bool()> pred) {
    for (int i = 0; i < 200000 && !pred(); ++i) co_await asio::post(io, asio::use_awaitable);
    co_return pred();
  }

  std::shared_ptr<std::optional<Outcome>> start(json req) {
    auto r = std::make_shared<std::optional<Outcome>>();
    asio::co_spawn(io, [this, r, req]() -> asio::awaitable<void> { *r = co_await client.request(req); }, asio::detached);
    return r;
  }

  void run(std::function<asio::awaitable<void>()> body) {
    asio::co_spawn(io, body(), [this](std::exception_ptr e) {
      failure = e;
      std::error_code ec;
      agent.close(ec);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
  }
};

TEST(IpcClient, OfflineRequestTakesNoNumberAndNumberingGoesOnAcrossConnections) {
  Rig r;
  r.run([&]() -> asio::awaitable<void> {
    auto off = co_await r.client.request(kPing);
    EXPECT_EQ(off, std::unexpected(std::string("agent_offline")));
    r.connect();
    // The refresh's get_config is the first request of the process.
    EXPECT_EQ(co_await r.line(), R"({"id":1,"req":{"type":"get_config"}})");
    EXPECT_EQ(co_await r.line(), R"({"id":2,"req":{"type":"get_state"}})");
    co_await r.say("{\"id\":1,\"ok\":false}\n{\"id\":2,\"ok\":false}\n");
    auto got = r.start(kSetFeature);
    EXPECT_EQ(co_await r.line(), R"({"id":3,"req":{"enabled":true,"feature":"clipboard","type":"set_feature"}})");
    co_await r.say("{\"id\":3,\"ok\":true}\n");
    EXPECT_TRUE(co_await r.until([&] { return got->has_value(); }));
    EXPECT_EQ(**got, json(nullptr));

    r.agent.close();
    EXPECT_TRUE(co_await r.until([&] { return r.loop_done; }));
    EXPECT_FALSE(r.client.connected());
    r.fresh_pipe();
    r.connect();
    EXPECT_EQ(json::parse(co_await r.line())["id"], 4);
    r.agent.close();
    co_await r.until([&] { return r.loop_done; });
  });
}

TEST(IpcClient, RepliesResolveByNumberAndOddLinesAreDropped) {
  struct Case {
    const char* reply;  // {} is the request's number
    Outcome want;
  };
  const Case cases[] = {
      {R"({{"id":{},"ok":true}})", json(nullptr)},
      {R"({{"id":{},"ok":true,"data":{{"pong":true}}}})", json{{"pong", true}}},
      {R"({{"id":{},"ok":false}})", std::unexpected(std::string("unknown error"))},
      {R"({{"id":{},"ok":false,"error":"engine stopped"}})", std::unexpected(std::string("engine stopped"))},
      {R"({{"id":{},"ok":"yes","data":1}})", std::unexpected(std::string("unknown error"))},
      {R"({{"id":{},"ok":false,"error":5}})", std::unexpected(std::string("unknown error"))},
  };
  Rig r;
  testing::LogCapture log;
  r.run([&]() -> asio::awaitable<void> {
    r.connect();
    co_await r.refuse_refresh();
    for (const auto& c : cases) {
      auto got = r.start(kPing);
      const auto id = json::parse(co_await r.line())["id"].get<std::uint64_t>();
      // Lines that are no reply to it come first and change nothing.
      co_await r.say(fmt::format("{{\"id\":\"{0}\",\"ok\":true}}\n{{\"id\":-1,\"ok\":true}}\n"
                                 "{{\"id\":{0},\"push\":{{\"type\":\"nothing\"}}}}\n\n   \r\n{{\"id\":999,\"ok\":true}}\n",
                                 id));
      co_await r.say(fmt::format(fmt::runtime(std::string(c.reply) + "\r\n"), id));
      EXPECT_TRUE(co_await r.until([&] { return got->has_value(); }));
      EXPECT_EQ(**got, c.want) << c.reply;
    }
    // Not JSON: logged, and the connection goes on.
    co_await r.say("{not json\n");
    auto got = r.start(kPing);
    const auto id = json::parse(co_await r.line())["id"].get<std::uint64_t>();
    co_await r.say(fmt::format("{{\"id\":{},\"ok\":true,\"data\":7}}\n", id));
    EXPECT_TRUE(co_await r.until([&] { return got->has_value(); }));
    EXPECT_EQ(**got, json(7));
    EXPECT_EQ(log.starting("invalid json from agent: ").size(), 1u);
    EXPECT_EQ(log.starting("unknown push type").size(), static_cast<std::size_t>(std::size(cases)));
    EXPECT_TRUE(r.client.connected());
    r.agent.close();
    co_await r.until([&] { return r.loop_done; });
  });
}

TEST(IpcClient, LossFailsEveryWaitingRequestBeforeItIsAnnounced) {
  Rig r;
  r.run([&]() -> asio::awaitable<void> {
    r.connect();
    co_await r.refuse_refresh();
    std::vector<std::shared_ptr<std::optional<Outcome>>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(r.start(kPing));
      co_await r.line();
    }
    r.agent.close();
    EXPECT_TRUE(co_await r.until([&] { return r.loop_done; }));
    EXPECT_TRUE(co_await r.until([&] { return std::all_of(waiting.begin(), waiting.end(), [](auto& w) { return w->has_value(); }); }));
    for (auto& w : waiting) EXPECT_EQ(**w, std::unexpected(std::string("agent_offline")));
    const auto conn = r.listener.payloads("agent://connection");
    EXPECT_EQ(conn.size(), 2u);
    if (conn.size() != 2) co_return;
    EXPECT_EQ(conn[0], json::parse(R"({"connected":true})"));
    EXPECT_EQ(conn[1], json::parse(R"({"connected":false,"reason":"disconnected"})"));
    EXPECT_EQ(co_await r.client.request(kPing), std::unexpected(std::string("agent_offline")));
  });
}

TEST(IpcClient, ALateReplyIsDroppedAndTheConnectionStays) {
  Rig r;
  r.run([&]() -> asio::awaitable<void> {
    r.connect();
    co_await r.refuse_refresh();
    auto late = r.start(kPing);
    const auto id = json::parse(co_await r.line())["id"].get<std::uint64_t>();
    // The client's own limit ends the wait (200 ms in this rig).
    while (!late->has_value()) co_await asio::post(r.io, asio::use_awaitable);
    EXPECT_EQ(**late, std::unexpected(std::string("timeout")));
    co_await r.say(fmt::format("{{\"id\":{},\"ok\":true,\"data\":\"late\"}}\n", id));
    auto next = r.start(kPing);
    const auto id2 = json::parse(co_await r.line())["id"].get<std::uint64_t>();
    co_await r.say(fmt::format("{{\"id\":{},\"ok\":true,\"data\":\"fresh\"}}\n", id2));
    EXPECT_TRUE(co_await r.until([&] { return next->has_value(); }));
    EXPECT_EQ(**next, json("fresh"));
    EXPECT_TRUE(r.client.connected());
    r.agent.close();
    co_await r.until([&] { return r.loop_done; });
  });
}

TEST(IpcClient, BytesThatAreNoTextOrALineBeyondTheLimitEndTheConnection) {
  struct Case {
    std::string bytes;
    const char* logged;
  };
  const Case cases[] = {
      {"{\"push\":{\"type\":\"event\",\"event\":{\"kind\":\"osd\",\"text\":\"\xff\xfe\"}}}\n", "pipe read error: "},
      {std::string("{\"x\":\"") + std::string(kMaxLineBytes, 'a') + "\"}\n", "pipe read error: line longer than"},
  };
  for (const auto& c : cases) {
    Rig r;
    testing::LogCapture log;
    r.run([&]() -> asio::awaitable<void> {
      r.connect();
      co_await r.refuse_refresh();
      // The writer runs beside the check: the client stops reading part way through a long line.
      asio::co_spawn(r.io, r.say(c.bytes), [](std::exception_ptr) {});
      EXPECT_TRUE(co_await r.until([&] { return r.loop_done; }));
      EXPECT_FALSE(r.client.connected());
      EXPECT_EQ(log.starting(c.logged).size(), 1u) << c.logged;
      EXPECT_TRUE(r.listener.osd.empty());
    });
  }
}

TEST(IpcClient, PushesReachEveryViewAndTheStateIsKept) {
  Rig r;
  r.run([&]() -> asio::awaitable<void> {
    r.connect();
    co_await r.refuse_refresh();
    const json state = json::parse(R"({"connection":{"state":"connected"},"paused":false})");
    co_await r.say(R"({"push":{"type":"state","state":)" + state.dump() + "}}\n");
    co_await r.say(R"({"push":{"type":"event","event":{"kind":"notification","level":"info","text":"hi"}}})" "\n");
    co_await r.say(R"({"push":{"type":"event","event":{"kind":"osd","icon":"mic"}}})" "\n");
    co_await r.say(R"({"push":{"type":"state"}})" "\n");
    EXPECT_TRUE(co_await r.until([&] { return r.listener.payloads("agent://event").size() == 2; }));
    EXPECT_EQ(r.listener.payloads("agent://state"), std::vector<json>{state});
    EXPECT_EQ(r.listener.payloads("agent://event")[1], json::parse(R"({"kind":"osd","icon":"mic"})"));
    EXPECT_EQ(r.listener.osd, (std::vector<std::pair<std::string, std::string>>{{"mic", ""}}));
    EXPECT_EQ(r.client.cached_state(), state);
    r.agent.close();
    co_await r.until([&] { return r.loop_done; });
    EXPECT_EQ(r.client.cached_state(), state);  // kept after the loss
  });
}

TEST(IpcClient, RefreshReadsTheTrayValuesAndAsksForTheStateEvenWhenTheConfigurationFails) {
  struct Case {
    const char* config_reply;
    UiPrefs want;
  };
  const Case cases[] = {
      {R"({"ok":true,"data":{"general":{"language":"en"},"focus":{"mode":"split"}}})", {"en", "split"}},
      {R"({"ok":true,"data":{"general":{"language":5},"focus":[]}})", {"auto", "full"}},
      {R"({"ok":false,"error":"timeout"})", {"auto", "full"}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.run([&]() -> asio::awaitable<void> {
      r.connect();
      auto cfg = json::parse(co_await r.line());
      EXPECT_EQ(cfg["req"]["type"], "get_config");
      auto reply = json::parse(c.config_reply);
      reply["id"] = cfg["id"];
      co_await r.say(reply.dump() + "\n");
      auto st = json::parse(co_await r.line());
      EXPECT_EQ(st["req"]["type"], "get_state");
      co_await r.say(fmt::format("{{\"id\":{},\"ok\":true,\"data\":{{\"paused\":true}}}}\n", st["id"].get<std::uint64_t>()));
      EXPECT_TRUE(co_await r.until([&] { return r.client.cached_state().has_value(); }));
      EXPECT_EQ(r.client.ui_prefs().language, c.want.language);
      EXPECT_EQ(r.client.ui_prefs().focus_mode, c.want.focus_mode);
      EXPECT_EQ(r.listener.payloads("agent://state").size(), 1u);
      r.agent.close();
      co_await r.until([&] { return r.loop_done; });
    });
  }
}

}  // namespace
}  // namespace cv::app
