#include "agent/runtime.hpp"

#include <atomic>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "agent/os.hpp"
#include "agent/ui_pipe.hpp"
#include "agent/ui_service.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "engine/handle.hpp"
#include "engine/net_layer.hpp"
#include "engine/runtime.hpp"
#include "engine/pairing_flow.hpp"
#include "engine/session_events.hpp"
#include "engine/startup.hpp"
#include "engine/ui_requests.hpp"
#include "clipboard/engine/clipboard_feature.hpp"
#include "audio/engine/audio_feature.hpp"
#include "camera/engine/camera_feature.hpp"
#include "files/engine/files_feature.hpp"
#include "focus/engine/focus_feature.hpp"
#include "updates/engine/updates_feature.hpp"
#include "updates/engine/logs_feature.hpp"
#include "files/names.hpp"
#include "config/config.hpp"
#include "engine/capabilities.hpp"
#include "base/version.hpp"
#include "input/engine/input_feature.hpp"

namespace cv::agent {

namespace {

// "installer" beside the running program, when the program's path is known.
std::optional<std::filesystem::path> installer_folder() {
#ifdef _WIN32
  auto self = os::own_executable();
  if (!self) return std::nullopt;
  const auto program = files::path_from_utf8(*self);
  if (!program.has_parent_path()) return std::nullopt;
  return program.parent_path() / "installer";
#else
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path() / "installer";
#endif
}


constexpr std::string_view kTarget = "corvane_agent";

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The logon-screen agent's end: a user has signed in at the console, whose own agent takes over.
asio::awaitable<void> wait_for_sign_in(std::function<std::optional<std::string>()> signed_in_user) {
  for (;;) {
    co_await pause(kSignInCheck);
    if (auto user = signed_in_user()) {
      CV_LOG_INFO("corvane_agent::logon", "signed in, the logon-screen agent ends", "user", *user);
      co_return;
    }
  }
}

asio::awaitable<int> agent_body(AgentContext ctx, asio::io_context& rt, engine::EngineRuntime& engine_rt) {
  using namespace asio::experimental::awaitable_operators;

  // The engine corrects the settings when it starts; the address is built from the corrected
  // port so that what is bound is what is saved.
  config::correct_config(ctx.config, config::CorrectionPoint::Start, config::device_name(config::process_env()));

  engine::EngineArgs args;
  args.paths = ctx.paths;
  args.config = ctx.config;
  args.platform = ctx.platform;
  args.bind_addr = engine_listen_address(ctx.config);
  args.version = std::string(version_text());  // one text for the engine and the features that compare versions
  args.logon_mode = ctx.logon_mode;
  args.startup_warnings = std::move(ctx.startup_warnings);
  args.port_from_file = ctx.port_from_file;
  args.blocking = engine_rt.blocking().get_executor();
  args.net = engine::make_net_layer();
  engine::install_ui_requests(args.hooks);
  engine::install_pairing(args.hooks);
  // The session layer goes last: it sees the partner's messages first and passes the features'
  // messages on to the modules installed before it.
  engine::install_session(args);
  // The features this agent runs, in the order they are asked.
  auto display_feature = std::make_shared<display::DisplayFeature>(os::display_machine());
  auto files_feature = std::make_shared<files::FilesFeature>();
  auto updates_feature = std::make_shared<updates::UpdatesFeature>(
      updates::UpdatesFeature::Options{args.version, updates::ReleaseEndpoints::built_in(), installer_folder()});
  // The installer travels as a file transfer, which asks the update module which offer it accepted.
  files_feature->set_accepted_update(updates_feature->accepted_update_source());
  updates_feature->set_send_files([weak = std::weak_ptr(files_feature)](engine::FeatureHost& h, std::vector<std::string> paths,
                                                                        std::string hint, updates::UpdatesFeature::Done done) {
    if (auto f = weak.lock()) f->start_send_files(h, std::move(paths), std::move(hint), std::move(done));
  });
  // Copied files travel as file transfers: each session's clipboard file service reaches the
  // clipboard, and the partner's requests for clipboard files find the current local offer.
  auto clipboard_feature = std::make_shared<clipboard::ClipboardFeature>();
  files_feature->set_clipboard_sink([weak = std::weak_ptr(clipboard_feature)](std::shared_ptr<files::ClipboardFileService> s) {
    if (auto c = weak.lock()) c->set_file_service(std::move(s));
  });
  files_feature->set_clipboard_offer_files(
      [weak = std::weak_ptr(clipboard_feature)](std::uint64_t id) -> std::optional<std::vector<files::SourceFile>> {
        auto c = weak.lock();
        return c ? c->offer_files(id) : std::nullopt;
      });
  // The partner's logs and the diagnostics bundle; the machine-wide logs lie under ProgramData.
  auto logs_feature = [version = args.version] {
    const auto program_data = config::process_env()("ProgramData");
    return std::make_shared<updates::LogsFeature>(updates::LogsFeature::Options{
        version, engine::kProtoVersion,
        program_data ? std::optional(files::path_from_utf8(*program_data)) : std::nullopt});
  };
  // Focus mode sees the partner's input before input sharing injects (and takes) it: the
  // picture-stall watch counts what must change the picture.
  args.features = {files_feature,
                   display_feature,
                   std::make_shared<focus::FocusFeature>(focus::FocusFeature::Machine{display_feature->owner_check(), os::own_pid()}),
                   std::make_shared<input::InputFeature>(),
                   std::make_shared<audio::AudioFeature>(),
                   clipboard_feature, std::make_shared<camera::CameraFeature>(),
                   updates_feature, logs_feature()};

  auto started = co_await asio::co_spawn(engine_rt.io(), engine::engine_run(std::move(args)), asio::use_awaitable);
  if (!started) {
    const std::string text = fmt::format("engine failed to start: {}", started.error().display());
    CV_LOG_ERROR(kTarget, text);
    fmt::print(stderr, "{}\n", text);
    co_return 1;
  }
  engine::EngineHandle handle = std::move(*started);

  if (!ctx.logon_mode && !os::is_elevated()) {
    engine::post_warning(handle, "elevation", std::string(kElevationWarning));
  }

  // The listener runs on a strand of its own so that its cancellation is emitted where it
  // runs; the connections it started end with the runtime.
  auto listener_strand = asio::make_strand(rt);
  auto stop_listener = std::make_shared<asio::cancellation_signal>();
  if (ctx.ui_pipe) {
    // The completion handler keeps the signal alive until the listener has let go of its slot.
    asio::co_spawn(listener_strand, serve_ui_pipe(*ctx.ui_pipe, handle, rt.get_executor()),
                   asio::bind_cancellation_slot(stop_listener->slot(), [stop_listener](std::exception_ptr) {}));
  }
  // The logon-screen profile (Windows build): kept up to date until the shutdown.
  auto stop_profile = std::make_shared<asio::cancellation_signal>();
  if (ctx.profile_sync) {
    asio::co_spawn(listener_strand, os::sync_logon_profile(*ctx.profile_sync, engine_rt.blocking().get_executor()),
                   asio::bind_cancellation_slot(stop_profile->slot(), [stop_profile](std::exception_ptr) {}));
  }

  asio::signal_set ctrl_c(rt, SIGINT);
  auto ctrl_c_wait = [&]() -> asio::awaitable<void> {
    std::error_code ec;
    co_await ctrl_c.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  // Named before the wait: g++ 12 destroys a temporary inside a co_await expression twice.
  std::function<std::optional<std::string>()> signed_in_user = ctx.signed_in_user;
  if (!signed_in_user) signed_in_user = os::console_user;
  auto sign_in = [&]() -> asio::awaitable<void> {
    if (!ctx.logon_mode) co_await never();
    co_await wait_for_sign_in(signed_in_user);
  };
  auto ending = co_await (handle.shutdown_signal->wait() || ctrl_c_wait() || sign_in());
  if (ending.index() == 0) {
    CV_LOG_INFO(kTarget, "shutdown requested");
  } else if (ending.index() == 1) {
    CV_LOG_INFO(kTarget, "ctrl-c");
  }

  co_await pause(kPauseBeforeShutdown);
  engine::request_shutdown(handle);
  asio::post(listener_strand, [stop_listener, stop_profile] {
    stop_listener->emit(asio::cancellation_type::all);
    stop_profile->emit(asio::cancellation_type::all);
  });

  if (!co_await wait_engine_end(handle.events, std::chrono::duration_cast<std::chrono::milliseconds>(kEngineStopLimit))) {
    CV_LOG_WARN(kTarget, "engine did not finish its shutdown in time", "limit_s", kEngineStopLimit.count());
  }

  int code = 0;
  if (handle.restart_requested->load()) {
    code = start_successor(ctx.successor ? *ctx.successor : machine_successor_steps(), handle.restart_elevated->load());
  }
  co_return code;
}

}  // namespace

asio::ip::udp::endpoint engine_listen_address(const config::Config& c) {
  const std::string text = trim(c.network.bind_address);
  std::error_code ec;
  auto v4 = asio::ip::make_address_v4(text, ec);
  // Only the full dotted quad: Windows' parser also takes shorthand such as "1.2.3".
  if (!ec && v4.to_string() == text) return {v4, c.network.port};
  auto v6 = asio::ip::make_address_v6(text, ec);
  if (!ec) return {v6, c.network.port};
  return {asio::ip::address_v4::any(), c.network.port};
}

asio::awaitable<bool> wait_engine_end(const engine::EventSender& events, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!events.is_closed()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await pause(std::chrono::milliseconds(20));
  }
  co_return true;
}

SuccessorSteps machine_successor_steps() {
  SuccessorSteps steps;
  steps.own_executable = os::own_executable;
  steps.is_elevated = os::is_elevated;
  steps.start_elevated = os::elevated_start();
  steps.start_plain = os::start_process;
  steps.own_pid = os::own_pid();
  return steps;
}

int start_successor(const SuccessorSteps& steps, bool elevated) {
  auto exe = steps.own_executable();
  if (!exe) {
    CV_LOG_ERROR(kTarget, fmt::format("restart: cannot locate own executable: {}", exe.error().display()));
    return 1;
  }
  const std::string pid_text = std::to_string(steps.own_pid);
  if (elevated) {
    if (steps.is_elevated()) {
      CV_LOG_INFO(kTarget, "restart: already elevated, plain restart");
    } else if (!steps.start_elevated) {
      CV_LOG_WARN(kTarget, "restart: elevated start failed (no elevation prompt on this platform); starting the "
                           "successor with the current rights");
    } else {
      auto pid = steps.start_elevated("--after-pid " + pid_text);
      if (pid) {
        CV_LOG_INFO(kTarget, "restart: elevated successor started", "pid", *pid);
        return 0;
      }
      CV_LOG_WARN(kTarget, fmt::format("restart: elevated start failed ({}); starting the successor with the current rights",
                                       pid.error().display()));
    }
  }
  auto pid = steps.start_plain({"--after-pid", pid_text});
  if (!pid) {
    CV_LOG_ERROR(kTarget, fmt::format("restart: cannot start successor: {}", pid.error().display()));
    return 1;
  }
  CV_LOG_INFO(kTarget, "restart: successor started", "pid", *pid);
  return 0;
}

namespace {
std::atomic<bool> g_left_work{false};
}  // namespace

int run_runtime(AgentContext ctx) {
  std::unique_ptr<asio::io_context> rt;
  std::unique_ptr<engine::EngineRuntime> engine_rt;
  try {
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    rt = std::make_unique<asio::io_context>(static_cast<int>(workers));
    engine_rt = std::make_unique<engine::EngineRuntime>();
  } catch (const std::exception& ex) {
    fmt::print(stderr, "runtime: {}\n", ex.what());
    return 1;
  }
  engine_rt->start();

  auto work = asio::make_work_guard(*rt);
  std::vector<std::thread> threads;
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&rt] {
      name_this_thread("cv-rt");
      rt->run();
    });
  }

  int code = 1;
  try {
    auto fut = asio::co_spawn(*rt, agent_body(std::move(ctx), *rt, *engine_rt), asio::use_future);
    code = fut.get();
  } catch (const std::exception& ex) {
    CV_LOG_ERROR(kTarget, fmt::format("agent body failed: {}", ex.what()));
    code = 1;
  }
  // Tasks still running (UI connections) end with the runtime.
  work.reset();
  rt->stop();
  for (auto& t : threads) t.join();
  auto* pool_owner = engine_rt.get();
  auto joined = std::async(std::launch::async, [pool_owner] { pool_owner->stop(); });
  if (joined.wait_for(kPoolStopLimit) != std::future_status::ready) {
    CV_LOG_WARN(kTarget, "a job on the blocking pool did not end at shutdown; the agent ends without it", "limit_s",
                kPoolStopLimit.count());
    // Neither the runtime nor the waiting future may be destroyed under the job.
    (void)engine_rt.release();
    static auto left = std::move(joined);
    g_left_work.store(true);
  }
  return code;
}

bool runtime_left_work() { return g_left_work.load(); }

}  // namespace cv::agent
