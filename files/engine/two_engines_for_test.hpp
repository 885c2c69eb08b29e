#pragma once
// Tests and benchmarks only: two engine records with the files feature, joined by one real QUIC
// connection on loopback. Control messages are carried by the pump (like the control stream);
// file streams go over the connection as the session carries them.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <future>

#include "base/temp_dir_for_test.hpp"
#include "config/paths.hpp"
#include "engine/ops.hpp"
#include "engine/session_services.hpp"
#include "engine/test_support.hpp"
#include "files/engine/files_feature.hpp"
#include "net/identity.hpp"
#include "net/transport.hpp"
#ifdef _WIN32
#include "platform-windows/file_access.hpp"
#else
#include "platform-sim/file_access_sim.hpp"
#endif
#include "platform-sim/system_services_sim.hpp"

namespace cv::files::test {

// One side of the connection as the engine's session link.
class QuicLink final : public engine::SessionLink {
public:
  QuicLink(std::uint64_t id, net::Connection c, asio::any_io_executor loop) : id_(id), conn_(std::move(c)), loop_(loop) {}
  std::uint64_t id() const override { return id_; }
  void send_control(corvane::v1::Control msg) override {
    if (!closed) outbox.push_back(std::move(msg));
  }
  void send_input_event(corvane::v1::InputEvent) override {}
  void queue_input(corvane::v1::InputEvent) override {}
  void close(std::uint32_t code, std::string_view reason) override {
    closed = true;
    conn_.close(code, reason);
  }
  asio::awaitable<std::expected<net::SendStream, net::NetError>> open_uni_stream(proto::StreamKind kind) const override {
    auto s = co_await conn_.open_uni();
    if (!s) co_return std::unexpected(std::move(s.error()));
    const std::array<std::byte, 1> k{proto::stream_kind_byte(kind)};
    if (auto w = co_await s->write_all(k); !w) co_return std::unexpected(std::move(w.error()));
    co_return std::move(*s);
  }
  void register_stream_consumer(proto::StreamKind, std::optional<engine::StreamConsumer> consumer) const override {
    const bool first = !accepting_;
    consumer_ = std::move(consumer);
    if (first && consumer_) {
      accepting_ = true;
      asio::co_spawn(loop_, accept_loop(), asio::detached);
    }
  }
  std::deque<corvane::v1::Control> outbox;
  bool closed = false;

private:
  asio::awaitable<void> accept_loop() const {
    for (;;) {
      auto s = co_await conn_.accept_uni();
      if (!s) co_return;
      std::array<std::byte, 1> kind{};
      if (!co_await s->read_exact(kind)) continue;
      if (consumer_) consumer_->send(std::move(*s));
    }
  }
  std::uint64_t id_;
  net::Connection conn_;
  asio::any_io_executor loop_;
  mutable std::optional<engine::StreamConsumer> consumer_;
  mutable bool accepting_ = false;
};

struct Side {
  // The folder goes last: the harness's loops hold the streams' open files until they go, and
  // Windows keeps a file that is still open in its folder, so the folder could not be removed.
  cv::test::TempDir dir;
  engine::test::Harness h;
  std::shared_ptr<FilesFeature> feature = std::make_shared<FilesFeature>();
  std::shared_ptr<QuicLink> link;
  std::filesystem::path inbox;
  engine::UiPushSubscriber ui;

  // With `pool`, blocking work runs on it (a benchmark's real threads) instead of the harness's.
  explicit Side(std::optional<asio::any_io_executor> pool = std::nullopt) {
    auto& e = h.e();
    if (pool) e.blocking = *pool;
    e.paths = config::paths_from_root(dir.path());
    std::filesystem::create_directories(e.paths.data_dir);
#ifdef _WIN32
    e.platform.files = std::make_shared<platform::win::WinFileAccess>();
#else
    e.platform.files = platform::sim::make_host_file_access();
#endif
    e.platform.system_services = std::make_shared<platform::sim::SimSystemServices>();
    inbox = dir.path() / "inbox";
    e.config.files.target_dir = inbox.string();
    feature->set_env([](std::string_view) { return std::nullopt; });
    h.install(feature);
    feature->start(*e.host);
    ui = e.ui_push.subscribe();
  }
  void handle(engine::EngineEvent ev) { engine::handle_engine_event(h.e(), std::move(ev)); }
  engine::UiReply ask(ui::UiRequest r, const std::function<void()>& pump) {
    auto [tx, rx] = OneShot<engine::UiReply>::create();
    handle(engine::ev::Ui{std::move(r), std::move(tx)});
    for (int i = 0; i < 20000; ++i) {
      if (auto got = rx.try_recv()) return std::move(*got);
      pump();
    }
    return std::unexpected(std::string("no reply"));
  }
  std::vector<ui::ev::Notification> notifications() {
    std::vector<ui::ev::Notification> out;
    while (auto item = ui.try_recv()) {
      const auto* msg = std::get_if<engine::UiPushMessage>(&*item);
      if (!msg) continue;
      const auto* ev = std::get_if<engine::UiEventPtr>(msg);
      if (!ev) continue;
      if (const auto* n = std::get_if<ui::ev::Notification>(ev->get())) out.push_back(*n);
    }
    return out;
  }
};

struct TwoEngines {
  TwoEngines() = default;
  explicit TwoEngines(asio::any_io_executor pool) : a(pool), b(pool) {}
  Side a, b;  // a sends, b receives unless a test turns them round
  net::Endpoint server, client;

  // With `transport`, both sides use it instead of the product's settings.
  bool connect(std::optional<net::TransportSettings> transport = std::nullopt) {
    static const net::Identity id = *net::generate_identity_cert();
    const asio::ip::udp::endpoint lo(asio::ip::make_address("127.0.0.1"), 0);
    auto server_cfg = *net::server_crypto_config(id);
    if (transport) server_cfg.transport = *transport;
    auto s = net::Endpoint::bind(lo, server_cfg);
    auto c = net::Endpoint::bind(lo, std::nullopt);
    if (!s || !c) return false;
    server = *s;
    client = *c;
    std::optional<net::Connection> ca, cb;
    auto addr = *server.local_address();
    asio::co_spawn(a.h.loop_io, [&]() -> asio::awaitable<void> {
      auto cfg = *net::client_crypto_config(id, net::kAlpnSession);
      if (transport) cfg.transport = *transport;
      auto got = co_await client.connect(addr, cfg);
      if (got) ca = std::move(*got);
    }, asio::detached);
    asio::co_spawn(b.h.loop_io, [&]() -> asio::awaitable<void> { cb = co_await server.accept(); }, asio::detached);
    if (!pump_until([&] { return ca && cb; })) return false;
    a.link = std::make_shared<QuicLink>(1, std::move(*ca), a.h.loop_io.get_executor());
    b.link = std::make_shared<QuicLink>(2, std::move(*cb), b.h.loop_io.get_executor());
    for (Side* s : {&a, &b}) {
      s->h.attach_session(s->link);
      engine::start_session_services(s->h.e());
    }
    return true;
  }
  void pump() {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      from->h.run();
      from->h.run_pool();
      from->h.handle_queued();
      while (from->link && !from->link->outbox.empty()) {
        auto msg = std::move(from->link->outbox.front());
        from->link->outbox.pop_front();
        if (to->link) to->handle(engine::ev::Control{std::move(msg), to->link->id()});
      }
    }
  }
  // Generous: the loaded 2-core box decides how long real QUIC takes.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pump();
    }
    return true;
  }
  void disconnect(Side& s) {
    s.link->close(0, "gone");
    engine::on_disconnected(s.h.e(), "heartbeat timeout");
  }
  ~TwoEngines() {
    a.link.reset();
    b.link.reset();
    server.close(0, "");
    client.close(0, "");
  }
};

}  // namespace cv::files::test
