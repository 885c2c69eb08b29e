#include "service/server/svc_entry.hpp"

#include <windows.h>
#include <wtsapi32.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "platform-windows/win.hpp"
#include "service/server/svc_args.hpp"
#include "service/server/svc_core.hpp"
#include "service/server/svc_logging.hpp"
#include "service/server/svc_os_win.hpp"
#include "service/server/svc_system_win.hpp"

namespace cv::service {

namespace {

constexpr std::string_view kAppTarget = "corvane_service::app";
constexpr std::string_view kWinsvcTarget = "corvane_service::winsvc";

// What service_main waits for: the control handler's events, or the supervisor's end.
struct SupervisorDied {};
using MainEvent = std::variant<ServiceEvent, SupervisorDied>;

std::mutex g_events_mu;
std::shared_ptr<BlockingQueue<MainEvent>> g_events;
SERVICE_STATUS_HANDLE g_status = nullptr;
std::atomic<std::uint32_t> g_check_point{0};
std::atomic<bool> g_console_stop{false};
std::atomic<bool> g_supervisor_died{false};
// Set by service_main at its very end, so the process never exits before the log is written.
std::promise<void> g_main_done;

void send_supervisor_event(MainEvent e) {
  std::lock_guard lk(g_events_mu);
  if (g_events) g_events->push(std::move(e));
}

void report(DWORD state, DWORD exit_code, DWORD accepted, bool pending) {
  if (!g_status) return;
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  s.dwWin32ExitCode = exit_code;
  s.dwCheckPoint = pending ? ++g_check_point : 0;
  s.dwWaitHint = pending ? 10000 : 0;
  ::SetServiceStatus(g_status, &s);
}

DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID data, LPVOID) {
  try {
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN: send_supervisor_event(ServiceEvent{event::Stop{}}); return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
      case SERVICE_CONTROL_SESSIONCHANGE: {
        const auto* n = static_cast<const WTSSESSION_NOTIFICATION*>(data);
        send_supervisor_event(ServiceEvent{event::SessionChange{event_type, n ? n->dwSessionId : 0}});
        return NO_ERROR;
      }
      default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
  } catch (...) {
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

ServiceCoreDeps core_deps(win::WinSupervisorOs& os, std::function<void()> on_died) {
  ServiceCoreDeps d;
  d.os = &os;
  d.networks = win::make_networks_private;
  d.cable_mic = win::set_cable_mic_visible;
  d.write_state = win::write_service_file;
  d.data_dir = win::service_data_dir();
  d.logon_identity = win::logon_profile_identity_path();
  d.pid = ::GetCurrentProcessId();
  d.on_supervisor_died = std::move(on_died);
  return d;
}

ServiceLogging log_place() { return {win::service_data_dir(), win::check_service_folder, nullptr}; }

ServiceCoreConfig core_config(std::shared_ptr<SasSender> sas) {
  ServiceCoreConfig c;
  if (auto p = win::own_program_path()) c.program_dir = p->parent_path();
  c.sas = std::move(sas);
  return c;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  auto events = std::make_shared<BlockingQueue<MainEvent>>();
  {
    std::lock_guard lk(g_events_mu);
    g_events = events;
  }
  const auto name = platform::win::to_wide_nul(kServiceName);
  g_status = ::RegisterServiceCtrlHandlerExW(name.data(), control_handler, nullptr);
  if (!g_status) {
    g_main_done.set_value();
    return;
  }
  report(SERVICE_START_PENDING, 0, 0, true);
  auto guard = init_service_logging("service", true, false, log_place());
  CV_LOG_INFO(kWinsvcTarget, "Corvane service starting", "version", kServiceVersion);
  win::check_sas_policy();
  win::enable_launch_privileges();
  win::WinSupervisorOs os;
  auto core = start_service_core(core_config(std::make_shared<win::SystemSasSender>()),
                                 core_deps(os, [events] { events->push(SupervisorDied{}); }));
  if (!core) {
    CV_LOG_ERROR(kWinsvcTarget, fmt::format("cannot start: {}", core.error()));
    guard.reset();  // flushed before the last report
    report(SERVICE_STOPPED, 1, 0, false);
    g_main_done.set_value();
    return;
  }
  report(SERVICE_RUNNING, 0, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE, false);
  CV_LOG_INFO(kWinsvcTarget, "service running");
  DWORD exit_code = 0;
  for (;;) {
    MainEvent e;
    if (events->receive(e) == BlockingQueue<MainEvent>::Status::Closed) break;
    if (std::holds_alternative<SupervisorDied>(e)) {
      exit_code = 1;  // a service that supervises nothing must not look healthy
      break;
    }
    const auto& se = std::get<ServiceEvent>(e);
    if (std::holds_alternative<event::Stop>(se)) break;
    (*core)->forward(se);
  }
  CV_LOG_INFO(kWinsvcTarget, "service stopping");
  report(SERVICE_STOP_PENDING, 0, 0, true);
  (*core)->stop();
  core->reset();
  CV_LOG_INFO(kWinsvcTarget, "service stopped");
  guard.reset();
  {
    std::lock_guard lk(g_events_mu);
    g_events.reset();
  }
  report(SERVICE_STOPPED, exit_code, 0, false);
  g_main_done.set_value();
}

BOOL WINAPI console_ctrl_handler(DWORD) {
  g_console_stop = true;
  return TRUE;
}

int run_console(const mode::Console& c) {
  auto guard = init_service_logging("service-console", false, true, log_place());
  CV_LOG_INFO(kAppTarget, "console mode (Ctrl+C stops)");
  if (win::own_user_sid() != std::optional<std::string>("S-1-5-18")) {
    CV_LOG_WARN(kAppTarget,
                "not running as SYSTEM: starting the agent/helper in the user session will fail (WTSQueryUserToken "
                "needs SeTcbPrivilege). Use `psexec -s`, or --no-agent --no-helper.");
  }
  win::check_sas_policy();
  std::shared_ptr<SasSender> sas;
  if (c.no_sas) {
    sas = std::make_shared<DisabledSasSender>();
  } else {
    sas = std::make_shared<win::SystemSasSender>();
  }
  auto config = core_config(sas);
  config.start_agents = !c.no_agent;
  config.start_helper = !c.no_helper;
  win::enable_launch_privileges();
  win::WinSupervisorOs os;
  auto core = start_service_core(config, core_deps(os, [] { g_supervisor_died = true; }));
  if (!core) {
    fmt::print(stderr, "cannot start: {}\n", core.error());
    return 1;
  }
  ::SetConsoleCtrlHandler(console_ctrl_handler, TRUE);
  while (!g_console_stop && !g_supervisor_died) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  CV_LOG_INFO(kAppTarget, "stopping");
  (*core)->stop();
  core->reset();
  return g_supervisor_died ? 1 : 0;
}

int run_service() {
  const auto name = platform::win::to_wide_nul(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(name.data()), service_main}, {nullptr, nullptr}};
  auto done = g_main_done.get_future();
  if (::StartServiceCtrlDispatcherW(table)) {
    done.wait_for(std::chrono::seconds(15));
    return 0;
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    fmt::print(stderr, "This program is a Windows service and is started by the Service Control Manager.\n\n{}\n",
               service_usage_text());
    return 1;
  }
  fmt::print(stderr, "service dispatcher failed: {}\n", win::error_text(err));
  return 1;
}

}  // namespace

int service_entry(const std::vector<std::string>& args) {
  auto m = scan_service_args(args);
  if (!m) {
    fmt::print(stderr, "{}\n\n{}\n", m.error(), service_usage_text());
    return 2;
  }
  if (std::holds_alternative<mode::Help>(*m)) {
    fmt::print("{}\n", service_usage_text());
    return 0;
  }
  if (std::holds_alternative<mode::Version>(*m)) {
    fmt::print("{}", service_version_text());
    return 0;
  }
  if (const auto* h = std::get_if<mode::Helper>(&*m)) return run_helper_mode(h->args);
  if (const auto* c = std::get_if<mode::Console>(&*m)) return run_console(*c);
  return run_service();
}

}  // namespace cv::service
