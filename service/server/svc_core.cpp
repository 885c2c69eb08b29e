#include "service/server/svc_core.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <condition_variable>
#include <thread>

#include "base/thread_name.hpp"
#include "service/server/svc_pipe_listener.hpp"

namespace cv::service {

namespace {

class Core final : public ServiceCore {
public:
  Core(ServiceCoreConfig config, ServiceCoreDeps deps) : config_(std::move(config)), deps_(std::move(deps)) {}
  ~Core() override { stop(); }

  std::expected<void, std::string> start() {
    const cv::Clock& clock = deps_.clock ? *deps_.clock : SystemClock::instance();
    auto mic = std::make_shared<CableMicState>(deps_.data_dir / "cable-mic.json", deps_.cable_mic, deps_.write_state);
    state_ = std::make_shared<ServiceState>(mic);
    shutdown_ = std::make_shared<ShutdownSignal>();
    listener_ = make_pipe_listener(io_.get_executor(), config_.pipe_name);
    PipeServerParams p;
    p.name = config_.pipe_name;
    p.access = [s = state_] { return s->service_pipe_access(); };
    p.handler = std::make_shared<ServicePipeHandler>(config_.sas, state_, deps_.networks, deps_.pid);
    p.shutdown = shutdown_;
    p.access_changed = state_->access_changed;
    p.blocking = pool_.get_executor();
    asio::co_spawn(io_, run_pipe_server(*listener_, std::move(p)), [this](std::exception_ptr) { server_done(); });
    try {
      for (int i = 0; i < 2; ++i) {
        workers_.emplace_back([this] {
          name_this_thread("cvs-rt");
          io_.run();
        });
      }
      supervisor_ = std::make_unique<Supervisor>(
          SupervisorConfig{config_.program_dir, deps_.logon_identity, config_.start_agents, config_.start_helper},
          state_, *deps_.os, clock.now());
      supervisor_thread_ = std::thread([this, &clock] {
        name_this_thread("cvs-supervisor");
        supervisor_thread_main(*supervisor_, events_, clock, deps_.on_supervisor_died);
      });
    } catch (const std::system_error& e) {
      stop();
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

  void forward(ServiceEvent e) override { events_.push(std::move(e)); }
  std::shared_ptr<ServiceState> state() const override { return state_; }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    events_.push(event::Stop{});
    if (supervisor_thread_.joinable()) supervisor_thread_.join();
    if (shutdown_) shutdown_->set();
    {
      // The connections end on the signal; give the runtime 2 s before cutting it off.
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(2), [&] { return server_done_; });
    }
    work_.reset();
    io_.stop();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    pool_.stop();
    pool_.join();
  }

private:
  void server_done() {
    {
      std::lock_guard lk(mu_);
      server_done_ = true;
    }
    cv_.notify_all();
  }

  ServiceCoreConfig config_;
  ServiceCoreDeps deps_;
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  std::vector<std::thread> workers_;
  std::shared_ptr<ServiceState> state_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::unique_ptr<PipeListener> listener_;
  std::unique_ptr<Supervisor> supervisor_;
  BlockingQueue<ServiceEvent> events_;
  std::thread supervisor_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool server_done_ = false;
  bool stopped_ = false;
};

}  // namespace

std::expected<std::unique_ptr<ServiceCore>, std::string> start_service_core(ServiceCoreConfig config,
                                                                          ServiceCoreDeps deps) {
  auto core = std::make_unique<Core>(std::move(config), std::move(deps));
  if (auto r = core->start(); !r) return std::unexpected(r.error());
  return core;
}

}  // namespace cv::service
