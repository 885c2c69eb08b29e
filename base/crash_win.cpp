// The crash hook of the Windows build: unhandled structured exceptions, abort() (which the C
// runtime turns into SIGABRT, never an exception) and std::terminate.
// The report is written with plain Win32 file calls and stack buffers; frames are shown as
// module and offset (symbols come from the PDB-less build only as far as the module tells).
#include "base/crash.hpp"
#include "base/crash_buf.hpp"

#include "base/version.hpp"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

namespace cv::log {

namespace {

constexpr std::size_t kFolderMax = 4096;

char g_folder[kFolderMax];  // UTF-8; empty: no report is written
std::atomic<bool> g_installed{false};
LPTOP_LEVEL_EXCEPTION_FILTER g_prev_filter = nullptr;
std::terminate_handler g_prev_terminate = nullptr;
void (*g_prev_abort)(int) = SIG_DFL;
thread_local bool t_reported = false;

using Buf = detail::CrashBuf;

class FileOut {
public:
  explicit FileOut(HANDLE h) : h_(h) {}
  void put(std::string_view s) {
    DWORD written = 0;
    if (!s.empty()) ::WriteFile(h_, s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
  }
  void num(std::uint64_t v, unsigned base = 10) {
    char tmp[24];
    Buf b{tmp, sizeof tmp};
    b.num(v, base);
    put(std::string_view(tmp, b.len));
  }

private:
  HANDLE h_;
};

std::int64_t now_seconds() {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  const auto ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::uint64_t kEpochTicks = 116444736000000000ULL;  // 1970-01-01 in 100 ns since 1601
  return ticks < kEpochTicks ? 0 : static_cast<std::int64_t>((ticks - kEpochTicks) / 10'000'000ULL);
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* info) {
  if (!t_reported) {
    t_reported = true;
    char msg[160];
    Buf b{msg, sizeof msg};
    b.put("unhandled exception 0x");
    b.num(info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0, 16);
    if (info && info->ExceptionRecord) {
      b.put(" at address 0x");
      b.num(reinterpret_cast<std::uintptr_t>(info->ExceptionRecord->ExceptionAddress), 16);
    }
    detail::write_crash_report(g_folder, now_seconds(), FailureInfo{"<unknown>", 0, 0, std::string_view(msg, b.len)});
  }
  return g_prev_filter ? g_prev_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int sig) {
  if (!t_reported) {
    t_reported = true;
    char msg[64];
    Buf b{msg, sizeof msg};
    b.put("fatal signal SIGABRT (");
    b.num(static_cast<std::uint64_t>(sig));
    b.put(")");
    detail::write_crash_report(g_folder, now_seconds(), FailureInfo{"<unknown>", 0, 0, std::string_view(msg, b.len)});
  }
  // The runtime has reset the handler before calling this one; the previous one (or the
  // default, which ends the process) gets the signal again.
  auto prev = g_prev_abort;
  std::signal(SIGABRT, prev == SIG_ERR || prev == SIG_IGN ? SIG_DFL : prev);
  std::raise(SIGABRT);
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

}  // namespace

namespace detail {

void prepare_stack_capture() {}

void write_crash_report(const char* folder, std::int64_t seconds, const FailureInfo& f) {
  if (!folder || !*folder) return;
  char path[kFolderMax + 64];
  Buf p{path, sizeof path};
  p.put(folder);
  p.put("\\crash-");
  p.num(static_cast<std::uint64_t>(seconds));
  p.put(".txt");
  wchar_t wpath[kFolderMax + 64];
  if (::MultiByteToWideChar(CP_UTF8, 0, path, -1, wpath, static_cast<int>(std::size(wpath))) == 0) return;
  HANDLE h = ::CreateFileW(wpath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  FileOut out(h);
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
  void* frames[62];
  const USHORT n = ::RtlCaptureStackBackTrace(0, 62, frames, nullptr);
  for (USHORT i = 0; i < n; ++i) {
    out.put(i < 10 ? "   " : "  ");
    out.num(i);
    out.put(": ");
    HMODULE mod = nullptr;
    char name[MAX_PATH];
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCSTR>(frames[i]), &mod) &&
        ::GetModuleFileNameA(mod, name, MAX_PATH) > 0) {
      const char* base = std::strrchr(name, '\\');
      out.put(base ? base + 1 : name);
      out.put("+0x");
      out.num(reinterpret_cast<std::uintptr_t>(frames[i]) - reinterpret_cast<std::uintptr_t>(mod), 16);
    } else {
      out.put("0x");
      out.num(reinterpret_cast<std::uintptr_t>(frames[i]), 16);
    }
    out.put("\n");
  }
  out.put("\n");
  ::CloseHandle(h);
}

}  // namespace detail

void install_panic_hook(const std::filesystem::path& log_folder) {
  const auto u8 = log_folder.u8string();
  if (u8.size() + 1 > kFolderMax) {
    g_folder[0] = '\0';
  } else {
    std::memcpy(g_folder, u8.c_str(), u8.size() + 1);
  }
  if (g_installed.exchange(true)) return;
  g_prev_filter = ::SetUnhandledExceptionFilter(on_unhandled);
  g_prev_abort = std::signal(SIGABRT, on_abort);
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
