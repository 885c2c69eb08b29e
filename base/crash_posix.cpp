// The crash hook of the native build: fatal signals and std::terminate. The signal path uses
// only async-signal-safe calls (open, write, clock_gettime, and backtrace after it was warmed
// up at install time), and keeps its buffers on the failing thread's stack, so that several
// threads can fail at once.
#include "base/crash.hpp"
#include "base/crash_buf.hpp"

#include "base/version.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

namespace cv::log {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kFolderMax = 4096;

char g_folder[kFolderMax];  // empty: no report is written
std::atomic<bool> g_installed{false};
struct sigaction g_prev[NSIG];
std::terminate_handler g_prev_terminate = nullptr;
thread_local bool t_reported = false;  // this thread wrote its report; the abort that follows must not replace it
alignas(16) char g_alt_stack[64 * 1024];

class FdOut {
public:
  explicit FdOut(int fd) : fd_(fd) {}
  void put(const char* s, std::size_t n) {
    while (n > 0) {
      const auto w = ::write(fd_, s, n);
      if (w <= 0) return;
      s += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void num(std::uint64_t v) {
    char buf[24];
    std::size_t i = sizeof buf;
    do {
      buf[--i] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    put(buf + i, sizeof buf - i);
  }

private:
  int fd_;
};

using Buf = detail::CrashBuf;

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

std::int64_t now_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<std::int64_t>(ts.tv_sec);
}

void run_previous_signal_handler(int sig, siginfo_t* info, void* ctx) {
  struct sigaction prev = g_prev[sig];
  if (!(prev.sa_flags & SA_SIGINFO) && (prev.sa_handler == SIG_IGN || prev.sa_handler == SIG_DFL)) {
    // A fatal signal cannot be ignored usefully: die the default way. The signal is blocked
    // while we run, so the raised one arrives when this handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    if (sig == SIGABRT || !info || info->si_code <= 0) ::raise(sig);
    return;  // a fault re-executes and meets the default action
  }
  ::sigaction(sig, &prev, nullptr);
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(sig, info, ctx);
  } else {
    prev.sa_handler(sig);
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void* ctx) {
  const int saved_errno = errno;
  if (!t_reported) {
    t_reported = true;
    char msg[160];
    Buf b{msg, sizeof msg};
    b.put("fatal signal ");
    b.put(signal_name(sig));
    b.put(" (");
    b.num(static_cast<std::uint64_t>(sig));
    b.put(")");
    if (info && sig != SIGABRT) {
      b.put(" at address 0x");
      b.num(reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
    }
    detail::write_crash_report(g_folder, now_seconds(), FailureInfo{"<unknown>", 0, 0, std::string_view(msg, b.len)});
  }
  errno = saved_errno;
  run_previous_signal_handler(sig, info, ctx);
}

void on_terminate() {
  if (!t_reported) {
    t_reported = true;
    std::string msg = "terminate called without an active exception";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        msg = std::string("uncaught exception: ") + x.what();
      } catch (...) {
        msg = "uncaught exception of unknown type";
      }
    }
    detail::write_crash_report(g_folder, now_seconds(), FailureInfo{"<unknown>", 0, 0, msg});
  }
  if (g_prev_terminate) g_prev_terminate();
  std::abort();
}

void set_folder(const std::filesystem::path& folder) {
  const auto s = folder.string();
  if (s.size() + 1 > kFolderMax) {
    g_folder[0] = '\0';
    return;
  }
  std::memcpy(g_folder, s.c_str(), s.size() + 1);
}

}  // namespace

namespace detail {

void prepare_stack_capture() {
  // The first backtrace() loads libgcc; doing that inside a signal handler could allocate.
  void* frames[4];
  ::backtrace(frames, 4);
}

void write_crash_report(const char* folder, std::int64_t seconds, const FailureInfo& f) {
  if (!folder || !*folder) return;
  char path[kFolderMax + 64];
  Buf p{path, sizeof path};
  p.put(folder);
  p.put("/crash-");
  p.num(static_cast<std::uint64_t>(seconds));
  p.put(".txt");
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;  // nothing more we can do; the previous handler still runs
  FdOut out(fd);
  out.put("Corvane crash report\nversion: ");
  out.put(version_text());
  out.put("\ntime(unix): ");
  out.num(static_cast<std::uint64_t>(seconds));
  out.put("\npanicked at ");
  out.put(f.file);
  out.put(":");
  out.num(f.line);
  out.put(":");
  out.num(f.column);
  if (!f.message.empty()) {
    out.put(":\n");
    out.put(f.message);
  }
  out.put("\n\n");
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    out.put(i < 10 ? "   " : "  ");
    out.num(static_cast<std::uint64_t>(i));
    out.put(": ");
    ::backtrace_symbols_fd(&frames[i], 1, fd);  // "binary(symbol+offset) [address]" and a line feed
  }
  out.put("\n");
  ::close(fd);
}

}  // namespace detail

void install_panic_hook(const std::filesystem::path& log_folder) {
  set_folder(log_folder);
  if (g_installed.exchange(true)) return;
  detail::prepare_stack_capture();

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&ss, nullptr);  // lets a stack overflow of this thread still be reported

  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, &g_prev[sig]);
  g_prev_terminate = std::set_terminate(on_terminate);
}

void report_failure(std::string_view message, std::source_location where) {
  if (g_installed.load()) {
    detail::write_crash_report(g_folder, now_seconds(),
                               FailureInfo{where.file_name(), where.line(), where.column(), message});
  }
  std::fprintf(stderr, "thread panicked at %s:%u:%u:\n%.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<unsigned>(where.column()), static_cast<int>(message.size()), message.data());
}

}  // namespace cv::log
