#include "app/shell/app.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "app/shell/app_log.hpp"
#include "app/shell/host_protocol.hpp"
#include "base/thread_name.hpp"

namespace cv::app {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

bool start_hidden_from(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--hidden" || a == "--minimized") return true;
  }
  return false;
}

class App::AsioTimers final : public Timers {
public:
  explicit AsioTimers(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void after(std::chrono::milliseconds d, std::function<void()> fn) override {
    auto t = std::make_shared<asio::steady_timer>(ex_, d);
    t->async_wait([t, fn = std::move(fn)](const std::error_code& ec) {
      if (!ec) fn();
    });
  }

private:
  asio::any_io_executor ex_;
};

class App::Env final : public ConnectEnv {
public:
  Env(App& app) : app_(app) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> sleep(std::chrono::steady_clock::duration d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return true;
  }
  asio::awaitable<OpenResult> open() override { co_return app_.p_.open_pipe(app_.io_.get_executor()); }
  asio::awaitable<bool> run_task() override {
    co_return co_await asio::co_spawn(
        app_.pool_, [this]() -> asio::awaitable<bool> { co_return app_.p_.starter.run_task(); }, asio::use_awaitable);
  }
  AgentStarter& starter() override { return app_.p_.starter; }

private:
  App& app_;
};

App::App(AppPlatform p, bool start_hidden)
    : p_(std::move(p)),
      work_(io_.get_executor()),
      timers_(std::make_unique<AsioTimers>(io_.get_executor())),
      env_(std::make_unique<Env>(*this)),
      client_(io_.get_executor(), *this),
      windows_(p_.host, SystemClock::instance(), *timers_),
      tray_(p_.tray, client_, tray_actions()),
      commands_(Commands::Deps{p_.host, p_.launcher, client_, windows_, &tray_, Shared{start_hidden, false},
                               p_.log_dir, p_.updates_dir, [] { return std::chrono::steady_clock::now(); },
                               [this] {
                                 std::lock_guard lk(link_mu_);
                                 return link_;
                               }}) {}

App::~App() { stop(); }

Tray::Actions App::tray_actions() {
  Tray::Actions a;
  a.show_main = [this] { windows_.show_main(); };
  a.pick_and_send = [this] {
    p_.host.pick(PickKind::Files, [this](std::vector<std::string> picked) {
      if (auto req = send_files_request(picked)) client_.spawn_request(std::move(*req));
    });
  };
  a.quit = [this] { p_.host.quit(0); };
  a.quit_agent = [this] { asio::co_spawn(io_, quit_agent_task(), asio::detached); };
  return a;
}

asio::awaitable<void> App::quit_agent_task() {
  // Whatever the agent answers, or not within 2 s, the app ends.
  asio::steady_timer limit(io_, 2s);
  json req = {{"type", "shutdown_agent"}};
  co_await (client_.request(std::move(req)) || limit.async_wait(asio::use_awaitable));
  p_.host.quit(0);
}

void App::start() {
  if (started_.exchange(true)) return;
  tray_.create();
  asio::co_spawn(io_, connect_loop(client_, *env_, *this), asio::detached);
  // The tray follows theme and scale changes that come without a state change.
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          asio::steady_timer t(io_, 5s);
          co_await t.async_wait(asio::use_awaitable);
          tray_.update();
        }
      },
      asio::detached);
  if (!commands_.shared().start_hidden) {
    timers_->after(6000ms, [this] {
      if (windows_.main_shown()) return;
      // The page never said it is ready: that is a fault of the page, shown where it can be read.
      applog::warn(kMainTarget, "main window shown by the start-up fallback: the page did not report ready within 6 s");
      windows_.show_main();
    });
  }
  runtime_ = std::thread([this] {
    name_this_thread("cv-app-runtime");
    io_.run();
  });
}

void App::stop() {
  work_.reset();
  io_.stop();
  if (runtime_.joinable()) runtime_.join();
  pool_.join();
}

bool App::call_from_page(std::string_view label, std::string_view text, std::function<void(std::string)> send) {
  auto call = parse_host_call(text);
  if (!call) {
    applog::debug(kMainTarget, "unreadable page message", "why", call.error());
    return false;
  }
  const std::uint64_t id = call->id;
  commands_.invoke(label, call->cmd, call->args, [id, send = std::move(send)](HostAnswer r) {
    send(r ? host_reply_ok(id, *r) : host_reply_error(id, r.error()));
  });
  return true;
}

void App::on_close_requested(std::string_view label) {
  if (label == "main") p_.host.window_hide("main");
}

void App::on_focus_lost(std::string_view label) {
  if (label == "flyout") windows_.hide_flyout_window();
}

void App::on_second_instance() { windows_.show_main(); }

void App::on_tray_click(TrayClick click, const Rect& icon) { windows_.toggle_flyout(click, icon); }

void App::on_menu(std::string_view id) { tray_.on_menu(id); }

void App::emit_all(std::string_view name, const json& payload) {
  if (name == kEventConnection) {
    std::lock_guard lk(link_mu_);
    link_ = payload;
  }
  p_.host.emit("", name, payload);
}

void App::update_tray() {
  if (started_.load()) tray_.update();
}

void App::show_osd(const std::string& icon, const std::string& text) { windows_.show_osd(icon, text); }

}  // namespace cv::app
