#pragma once
// Helpers of the pairing tests (the exchange's and the engine's): everything logged while a
// pairing runs, and a child /usr/bin/python3 that speaks lines over its standard input and
// output, for checking our SPAKE2, HKDF and tags against python-spake2 and python's hmac/hashlib.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "base/log.hpp"
#include "base/temp_dir_for_test.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

extern char** environ;
#endif

namespace cv::net::testing {

// Everything logged, at every level, while `body` runs, through a log folder of its own that is
// removed afterwards; nothing when logging cannot be set up here.
inline std::optional<std::string> logged_during(const std::function<void()>& body) {
  const cv::test::TempDir dir;
  {
    log::LogSetup setup;
    setup.folder = dir.path();
    setup.stem = "agent";
    setup.level_text = "trace";
    setup.env_filter = "trace";
    setup.to_stderr = false;
    auto guard = log::init_logging(setup);
    if (!guard || !guard->active()) return std::nullopt;
    body();
    guard->release();  // every queued line is written before the files are read
  }
  std::string all;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir.path(), ec)) {
    std::ifstream in(f.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

#if !defined(_WIN32)
inline constexpr const char* kPython = "/usr/bin/python3";

class PythonChild {
public:
  // Runs `python3 -u -c script`; nothing when it cannot be started.
  static std::optional<PythonChild> start(const std::string& script) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0) return std::nullopt;
    if (::pipe(from_child) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return std::nullopt;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    const char* argv[] = {kPython, "-u", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kPython, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      return std::nullopt;
    }
    PythonChild c;
    c.pid_ = pid;
    c.in_ = to_child[1];
    c.out_ = ::fdopen(from_child[0], "r");
    return c;
  }

  PythonChild(PythonChild&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, nullptr)) {}
  PythonChild& operator=(PythonChild&&) = delete;
  ~PythonChild() {
    if (in_ >= 0) ::close(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool send(std::string_view line) {
    std::string l(line);
    l += '\n';
    const char* p = l.data();
    std::size_t left = l.size();
    while (left > 0) {
      const ssize_t n = ::write(in_, p, left);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next line without its line feed; nothing at the end of the output.
  std::optional<std::string> line() {
    std::string out;
    for (int ch; (ch = std::fgetc(out_)) != EOF;) {
      if (ch == '\n') return out;
      out += static_cast<char>(ch);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  // Closes the child's input and returns its exit status.
  int wait() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
    int status = -1;
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  PythonChild() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// Whether /usr/bin/python3 runs and has the spake2 module.
inline bool python_has_spake2() {
  static const bool ok = [] {
    if (::access(kPython, X_OK) != 0) return false;
    auto c = PythonChild::start("import spake2, hkdf\nprint('ok')");
    if (!c) return false;
    auto l = c->line();
    return c->wait() == 0 && l && *l == "ok";
  }();
  return ok;
}
#endif

}  // namespace cv::net::testing
