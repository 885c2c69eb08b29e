#include "service/server/svc_supervisor.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/log.hpp"

namespace cv::service {

namespace {

constexpr std::string_view kT = kSupervisorTarget;
constexpr auto kFirstStartDelay = std::chrono::seconds(20);
constexpr auto kShortRun = std::chrono::seconds(60);

std::uint32_t bump(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

std::chrono::seconds whole_seconds(cv::Clock::steady::duration d) {
  if (d < cv::Clock::steady::duration::zero()) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

std::string opt_text(const std::optional<std::uint32_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

std::string exit_text(std::uint32_t code) { return fmt::format("0x{:08x}", code); }

}  // namespace

std::chrono::seconds supervisor_backoff(std::uint32_t failures) {
  const std::uint32_t e = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 8);
  return std::chrono::seconds(std::min<std::uint32_t>(1u << e, 30));
}

std::string_view session_change_name(std::uint32_t t) {
  switch (t) {
    case 1: return "console connect";
    case 2: return "console disconnect";
    case 3: return "remote connect";
    case 4: return "remote disconnect";
    case 5: return "logon";
    case 6: return "logoff";
    case 7: return "lock";
    case 8: return "unlock";
    case 9: return "remote control";
    default: return "unknown";
  }
}

std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  const auto n = d.count();
  const auto trim = [](double v, std::string_view unit) {
    auto s = fmt::format("{:.3f}", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + std::string(unit);
  };
  if (n >= 1'000'000'000) return trim(static_cast<double>(n) / 1e9, "s");
  if (n >= 1'000'000) return trim(static_cast<double>(n) / 1e6, "ms");
  if (n >= 1'000) return trim(static_cast<double>(n) / 1e3, "µs");
  return fmt::format("{}ns", n);
}

Supervisor::Supervisor(SupervisorConfig config, std::shared_ptr<ServiceState> shared, SupervisorOs& os,
                       cv::Clock::steady::time_point start)
    : config_(std::move(config)), shared_(std::move(shared)), os_(os), agent_seen_at_(start) {}

Supervisor::~Supervisor() = default;

bool Supervisor::allowed(cv::Clock::steady::time_point now, std::optional<cv::Clock::steady::time_point> since,
                         std::uint32_t failures) {
  return !since || whole_seconds(now - *since) >= supervisor_backoff(failures);
}

void Supervisor::pass(cv::Clock::steady::time_point now) {
  // Console session.
  std::optional<std::uint32_t> console;
  if (const auto id = os_.active_console_session(); id != 0 && id != 0xFFFFFFFFu) console = id;
  if (console != console_) {
    CV_LOG_INFO(kT, "console session id changed", "from", opt_text(console_), "to", opt_text(console));
    console_ = console;
    logon_exited_normally_ = false;
    logon_failures_ = 0;
  }

  // Console user.
  std::optional<Key> key;
  if (console) {
    if (auto name = os_.session_user_name(*console); name && !name->empty()) key = Key{*console, std::move(*name)};
  }
  if (key != key_) {
    const auto show = [](const std::optional<Key>& k) {
      return k ? fmt::format("Some(SessionKey {{ session: {}, user: \"{}\" }})", k->session, k->user)
               : std::string("None");
    };
    CV_LOG_INFO(kT, "console session changed", "from", show(key_), "to", show(key));
    key_ = key;
    logon_exited_normally_ = false;
    logon_failures_ = 0;
    agent_.reset();  // forgotten, not ended
    agent_seen_running_ = false;
    agent_exited_normally_ = false;
    agent_seen_at_ = now;
    agent_last_start_.reset();
    agent_failures_ = 0;
    // The section belongs to the user it was made for; the next one is made for the new user.
    camera_section_.reset();
    camera_failure_logged_ = false;
    std::optional<std::string> sid;
    if (key_) sid = os_.session_user_sid(key_->session);
    shared_->set_console_user_sid(std::move(sid));
  }

  if (config_.manage_agent) logon_pass(now);
  if (config_.manage_helper) {
    helper_pass(now);
    publish_helper();
  }
  if (config_.manage_agent && key_) agent_pass(now);

  // Cable microphone: hidden on each change to "no agent".
  const bool present = key_ && (agent_.has_value() || os_.mutex_exists(kAgentMutex));
  if (!present && agent_present_ != Presence::Absent) shared_->cable_mic->disable_without_agent();
  agent_present_ = present ? Presence::Present : Presence::Absent;
}

void Supervisor::logon_pass(cv::Clock::steady::time_point now) {
  if (logon_) {
    const auto code = os_.exit_code(*logon_->handle);
    if (code) {
      const auto ran = now - logon_->started;
      if (*code != 0) {
        CV_LOG_WARN(kT, "logon-screen agent crashed, will restart", "pid", logon_->pid, "exit_code", exit_text(*code),
                    "ran_for", duration_text(ran));
        logon_failures_ = whole_seconds(ran) >= kShortRun ? 0 : bump(logon_failures_);
      } else {
        CV_LOG_INFO(kT, "logon-screen agent ended (code 0)", "pid", logon_->pid, "ran_for", duration_text(ran));
        logon_exited_normally_ = true;
      }
      logon_last_change_ = now;
      logon_.reset();
    } else if (!console_ || *console_ != logon_->session) {
      stop_logon_agent("console session changed");
    }
  }
  const bool profile = os_.file_exists(config_.logon_profile_identity);
  const bool mutex = os_.mutex_exists(kAgentMutex);
  const bool unwanted = mutex || key_.has_value() || !(profile && console_);
  if (unwanted) {
    if (logon_) stop_logon_agent(key_ ? "user signed in" : "no longer wanted");
    return;
  }
  if (logon_ || logon_exited_normally_ || !console_ || !allowed(now, logon_last_change_, logon_failures_)) return;
  logon_last_change_ = now;
  const auto program = config_.install_dir / kAgentImage;
  auto r = os_.launch_on_winlogon(*console_, program, {"--logon-screen"});
  if (!r) {
    CV_LOG_ERROR(kT, fmt::format("cannot start the logon-screen agent ({}): {}", program.string(), r.error()));
    logon_failures_ = bump(logon_failures_);
    return;
  }
  CV_LOG_INFO(kT, "logon-screen agent started", "pid", r->pid, "session", *console_);
  logon_ = Child{now, std::move(r->handle), r->pid, *console_, std::nullopt};
}

void Supervisor::helper_pass(cv::Clock::steady::time_point now) {
  if (helper_) {
    if (const auto code = os_.exit_code(*helper_->handle)) {
      const auto ran = now - helper_->started;
      CV_LOG_WARN(kT, "helper exited", "pid", helper_->pid, "exit_code", exit_text(*code), "ran_for",
                  duration_text(ran));
      helper_failures_ = whole_seconds(ran) >= kShortRun ? 0 : bump(helper_failures_);
      helper_last_change_ = now;
      helper_.reset();
    }
  }
  // The wanted helper: in the console session, for its user when one is signed in there.
  std::optional<std::pair<std::uint32_t, std::optional<std::string>>> wanted;
  if (console_) {
    std::optional<std::string> user;
    if (key_ && key_->session == *console_) user = key_->user;
    wanted.emplace(*console_, std::move(user));
  }
  if (helper_ && (!wanted || wanted->first != helper_->session || wanted->second != helper_->user)) {
    stop_helper("console session or user changed");
  }
  if (!wanted || helper_ || !allowed(now, helper_last_change_, helper_failures_)) return;
  auto self = os_.own_executable();
  if (!self) {
    CV_LOG_ERROR(kT, fmt::format("cannot locate own executable: {}", self.error()));
    return;
  }
  std::vector<std::string> args = {"--helper", "--parent-pid", std::to_string(os_.own_pid())};
  if (wanted->second) {
    if (auto sid = shared_->console_user_sid()) {
      args.push_back("--user-sid");
      args.push_back(*sid);
    }
  }
  helper_last_change_ = now;
  auto r = os_.launch_on_winlogon(wanted->first, *self, args);
  if (!r) {
    CV_LOG_ERROR(kT, fmt::format("cannot start the secure-desktop helper: {}", r.error()));
    helper_failures_ = bump(helper_failures_);
    return;
  }
  CV_LOG_INFO(kT, "secure-desktop helper started", "pid", r->pid, "session", wanted->first);
  helper_ = Child{now, std::move(r->handle), r->pid, wanted->first, wanted->second};
}

void Supervisor::camera_pass() {
  if (camera_section_) return;
  const auto sid = shared_->console_user_sid();
  if (!sid) return;
  auto r = os_.hold_camera_section(*sid);
  if (!r) {
    // Tried again in every pass; said once per user.
    if (!camera_failure_logged_) CV_LOG_WARN(kT, fmt::format("cannot create the camera section: {}", r.error()));
    camera_failure_logged_ = true;
    return;
  }
  CV_LOG_INFO(kT, "camera section created", "user", key_->user);
  camera_section_ = std::move(*r);
}

void Supervisor::agent_pass(cv::Clock::steady::time_point now) {
  // Before any start: an agent that is not elevated cannot create the section itself.
  camera_pass();
  const auto session = key_->session;
  if (agent_) {
    if (const auto code = os_.exit_code(*agent_->handle)) {
      const auto ran = now - agent_->started;
      if (*code != 0) {
        CV_LOG_WARN(kT, "agent crashed, will restart", "pid", agent_->pid, "exit_code", exit_text(*code), "ran_for",
                    duration_text(ran));
        agent_failures_ = whole_seconds(ran) >= kShortRun ? 0 : bump(agent_failures_);
      } else {
        CV_LOG_INFO(kT, "agent exited normally (code 0), not restarting", "pid", agent_->pid, "ran_for",
                    duration_text(ran));
        agent_exited_normally_ = true;
      }
      agent_.reset();
      agent_seen_at_ = now;
    }
  }
  bool running = agent_.has_value();
  if (!running) {
    if (const auto pid = os_.find_agent_in_session(kAgentImage, session)) {
      if (auto h = os_.open_process(*pid)) {
        CV_LOG_INFO(kT, "adopted running agent", "pid", *pid);
        agent_ = Child{now, std::move(h), *pid, session, std::nullopt};
        running = true;
      }
    }
  }
  if (!running) running = os_.mutex_exists(kAgentMutex);
  if (running) {
    if (!agent_seen_running_) CV_LOG_INFO(kT, "agent is running");
    agent_seen_running_ = true;
    agent_exited_normally_ = false;
    agent_seen_at_ = now;
    return;
  }
  if (agent_exited_normally_) return;
  const auto wait = agent_seen_running_ ? supervisor_backoff(agent_failures_) : kFirstStartDelay;
  if (whole_seconds(now - agent_seen_at_) < wait || !allowed(now, agent_last_start_, agent_failures_)) return;
  agent_last_start_ = now;
  const auto program = config_.install_dir / kAgentImage;
  auto r = os_.launch_agent_in_session(session, program);
  if (!r) {
    CV_LOG_ERROR(kT, fmt::format("cannot start the agent ({}): {}", program.string(), r.error()));
    agent_failures_ = bump(agent_failures_);
    return;
  }
  CV_LOG_INFO(kT, "agent started", "pid", r->child.pid, "elevated", r->elevated, "session", session);
  if (!r->elevated) CV_LOG_WARN(kT, "agent token is not elevated (standard user?): UIPI limits apply");
  agent_ = Child{now, std::move(r->child.handle), r->child.pid, session, std::nullopt};
}

void Supervisor::stop_logon_agent(std::string_view reason) {
  if (!logon_) return;
  auto c = std::move(*logon_);
  logon_.reset();
  CV_LOG_INFO(kT, fmt::format("stopping logon-screen agent: {}", reason), "pid", c.pid);
  os_.terminate(*c.handle, 1);
  os_.wait(*c.handle, std::chrono::milliseconds(3000));
  logon_last_change_.reset();
}

void Supervisor::stop_helper(std::string_view reason) {
  if (!helper_) return;
  auto c = std::move(*helper_);
  helper_.reset();
  CV_LOG_INFO(kT, fmt::format("stopping helper: {}", reason), "pid", c.pid);
  os_.terminate(*c.handle, 1);
  helper_failures_ = 0;
  helper_last_change_.reset();
}

void Supervisor::publish_helper() {
  shared_->publish_helper(helper_ ? HelperStatusRecord{helper_->pid, helper_->session, true} : HelperStatusRecord{});
}

void Supervisor::stop_sequence() {
  stop_logon_agent("service stopping");
  stop_helper("service stopping");
  publish_helper();
  camera_section_.reset();
  shared_->cable_mic->reenable();
  CV_LOG_INFO(kT, "supervisor stopped");
}

void supervisor_thread_main(Supervisor& s, BlockingQueue<ServiceEvent>& events, const cv::Clock& clock,
                            const std::function<void()>& on_died) {
  try {
    CV_LOG_INFO(kSupervisorTarget, "supervisor started");
    for (;;) {
      s.pass(clock.now());
      ServiceEvent ev;
      auto got = events.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(1), ev);
      if (got == BlockingQueue<ServiceEvent>::Status::Value) {
        if (const auto* sc = std::get_if<event::SessionChange>(&ev)) {
          CV_LOG_INFO(kSupervisorTarget, fmt::format("session change: {}", session_change_name(sc->event_type)),
                      "session", sc->session_id);
        }
      }
      if (got == BlockingQueue<ServiceEvent>::Status::Closed ||
          (got == BlockingQueue<ServiceEvent>::Status::Value && std::holds_alternative<event::Stop>(ev))) {
        break;
      }
    }
    s.stop_sequence();
  } catch (...) {
    CV_LOG_ERROR("corvane_service::runtime", "supervisor thread panicked");
    if (on_died) on_died();
  }
}

}  // namespace cv::service
