// The secure-desktop helper process: the helper pipe on its own runtime, the injection thread,
// the parent watch, and the capture and display requests.
#include <windows.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include <future>
#include <thread>

#include "base/detached_thread.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "platform-windows/input_injector.hpp"
#include "service/server/helper_dxgi_win.hpp"
#include "service/server/svc_args.hpp"
#include "service/server/svc_control.hpp"
#include "service/server/svc_entry.hpp"
#include "service/server/svc_logging.hpp"
#include "service/server/svc_os_win.hpp"
#include "service/server/svc_pipe_listener.hpp"
#include "service/server/svc_system_win.hpp"

namespace cv::service {

namespace {

constexpr std::string_view kProcTarget = "corvane_service::helper_proc";

class WinCaptureBackend final : public CaptureBackend {
public:
  InputDesktopInfo query_input_desktop() override { return win::query_input_desktop_name(); }
  std::expected<std::string, std::uint32_t> attach_thread_to_input_desktop() override {
    thread_local win::ThreadDesktop desk;
    const auto r = desk.attach();
    if (r.outcome == AttachResult::Outcome::Failed) return std::unexpected(r.error);
    return desk.name();
  }
  std::expected<std::unique_ptr<CaptureSession>, std::string> open(const request::SecureStart& rect,
                                                                   const std::string& prefix,
                                                                   const std::string& sddl) override {
    return win::open_secure_duplication(rect, prefix, sddl);
  }
  std::uint32_t own_pid() override { return ::GetCurrentProcessId(); }
};

int helper_main(const HelperArgs& args) {
  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  asio::thread_pool blocking(2);
  std::vector<std::thread> workers;
  try {
    for (int i = 0; i < 2; ++i) {
      workers.emplace_back([&] {
        name_this_thread("cvh-rt");
        io.run();
      });
    }
  } catch (const std::system_error& e) {
    CV_LOG_ERROR(kProcTarget, fmt::format("cannot build the async runtime: {}", e.what()));
    io.stop();
    for (auto& t : workers) t.join();
    return 1;
  }
  auto queue = std::make_shared<InjectionQueue>();
  std::thread inject;
  try {
    inject = std::thread([queue] {
      name_this_thread("cvh-inject");
      platform::win::WinInputInjector injector;
      win::ThreadDesktop desk;
      DesktopFollower follower(desk);
      injection_loop(*queue, injector, follower, SystemClock::instance());
      // The injector's drop releases whatever is still held.
    });
  } catch (const std::system_error&) {
    CV_LOG_ERROR(kProcTarget, "helper: cannot start the injection thread");
    io.stop();
    for (auto& t : workers) t.join();
    return 1;
  }
  auto shutdown = std::make_shared<ShutdownSignal>();
  if (args.parent_pid) {
    try {
      start_detached_thread([shutdown, pid = *args.parent_pid] {
        name_this_thread("cvh-parent");
        if (HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid)) {
          ::WaitForSingleObject(h, INFINITE);
          ::CloseHandle(h);
        }
        CV_LOG_INFO(kProcTarget, fmt::format("parent process {} is gone, helper exits", pid));
        shutdown->set();
      });
    } catch (const std::system_error&) {
    }
  }
  const PipeAccess access{args.user_sid, true};
  WinCaptureBackend backend;
  auto capture = std::make_shared<SecureCaptureHandler>(build_pipe_sddl({args.user_sid, false}), backend,
                                                        SystemClock::instance());
  auto handler = std::make_shared<HelperPipeHandler>(capture, queue, win::extend_real_displays, ::GetCurrentProcessId());
  CV_LOG_INFO(kProcTarget, "helper serving", "pipe", args.pipe, "user",
              args.user_sid ? *args.user_sid : std::string("None"));
  {
    auto listener = make_pipe_listener(io.get_executor(), args.pipe);
    PipeServerParams p;
    p.name = args.pipe;
    p.access = [access] { return access; };
    p.handler = handler;
    p.shutdown = shutdown;
    p.access_changed = std::make_shared<AccessChanged>();
    p.blocking = blocking.get_executor();
    std::promise<void> done;
    asio::co_spawn(io, run_pipe_server(*listener, std::move(p)), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    work.reset();
    io.stop();
    for (auto& t : workers) t.join();
    blocking.join();
  }
  capture.reset();
  handler.reset();  // the queue's last sender: the injection thread ends after the queued input
  queue->close();
  if (inject.joinable()) inject.join();
  return 0;
}

}  // namespace

int run_helper_mode(const std::vector<std::string>& args) {
  auto parsed = parse_helper_args(args);
  if (!parsed) {
    fmt::print(stderr, "{}\n", parsed.error());
    return 2;
  }
  auto guard = init_service_logging("service-helper", true, false,
                                    {win::service_data_dir(), win::check_service_folder, nullptr});
  CV_LOG_INFO("corvane_service::app", "secure-desktop helper starting", "version", kServiceVersion);
  int code = 1;
  try {
    code = helper_main(*parsed);
  } catch (...) {
    CV_LOG_ERROR("corvane_service::app", "helper panicked");
    code = 1;
  }
  return code;
}

}  // namespace cv::service
