#include "base/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace cv::log {

namespace {

constexpr std::size_t kQueueCapacity = 128'000;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "off" is 0, "error" 1 ... "trace" 5.
std::optional<int> parse_verbosity(std::string_view s) {
  const auto l = lower(s);
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

struct Utc {
  int year;
  unsigned month, day, hour, minute, second;
  long long micros;
};

Utc split_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = time_point_cast<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  auto rest = us - day;  // never negative: floor
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  return Utc{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
             static_cast<unsigned>(h.count()), static_cast<unsigned>(m.count()), static_cast<unsigned>(s.count()),
             static_cast<long long>(rest.count())};
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// ------------------------------------------------------------------------------------------
// The installed sink

struct Line {
  std::chrono::system_clock::time_point t;
  std::string file_line;
  std::string console_line;  // empty when standard error is not written
};

// The day's file, reopened when a line belongs to another UTC date. Writer thread only.
class DailyFile {
public:
  DailyFile(std::filesystem::path folder, std::string stem, bool enabled = true)
      : folder_(std::move(folder)), stem_(std::move(stem)), enabled_(enabled) {}

  std::expected<void, std::string> open_for(std::chrono::system_clock::time_point t) {
    auto name = log_file_name(stem_, t);
    if (name == name_ && out_.is_open()) return {};
    out_.close();
    out_.clear();
    name_.clear();
    const auto path = folder_ / name;
    out_.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!out_.is_open()) {
      std::error_code ec(errno, std::generic_category());
      return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
    }
    name_ = std::move(name);
    return {};
  }

  void write(const Line& l) {
    if (!enabled_ || !open_for(l.t)) return;  // lost; the next line tries again
    out_.write(l.file_line.data(), static_cast<std::streamsize>(l.file_line.size()));
    if (!out_) {
      out_.close();  // reopened for the next line
      name_.clear();
    }
  }
  void flush() {
    if (out_.is_open()) out_.flush();
  }

private:
  std::filesystem::path folder_;
  std::string stem_;
  std::string name_;
  bool enabled_ = true;
  std::ofstream out_;
};

class Sink {
public:
  Sink(Filter f, const Clock& clock, DailyFile file, bool to_stderr, bool color)
      : filter(std::move(f)), clock(clock), to_stderr(to_stderr), color(color), file_(std::move(file)) {}

  const Filter filter;
  const Clock& clock;
  const bool to_stderr;
  const bool color;

  void start() { writer_ = std::thread([this] { run(); }); }

  void push(Line l) {
    {
      std::lock_guard lk(mu_);
      if (stopping_ || queue_.size() >= kQueueCapacity) return;  // never wait: drop the line
      queue_.push_back(std::move(l));
    }
    cv_.notify_one();
  }

  // Writes what is queued, then ends the writer thread. With a limit, handing over the stop
  // request waits at most 100 ms and the writer's end at most `limit`; false when the writer had
  // not ended by then: it is left to the end of the process, and so is this sink.
  bool stop(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    if (!limit) {
      {
        std::lock_guard lk(mu_);
        stopping_ = true;
      }
      cv_.notify_one();
      if (writer_.joinable()) writer_.join();
      return true;
    }
    const auto hand_over_until = std::chrono::steady_clock::now() + kStopHandOver;
    bool handed = false;
    while (!(handed = mu_.try_lock()) && std::chrono::steady_clock::now() < hand_over_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (handed) {
      stopping_ = true;
      mu_.unlock();
    }
    // Without the lock the flag still reaches the writer, at its next look.
    stop_asked_.store(true);
    cv_.notify_one();
    {
      std::unique_lock lk(done_mu_);
      if (!done_cv_.wait_for(lk, *limit, [&] { return done_; })) {
        writer_.detach();
        return false;
      }
    }
    if (writer_.joinable()) writer_.join();
    return true;
  }

private:
  void run() {
    run_batches();
    std::lock_guard lk(done_mu_);
    done_ = true;
    done_cv_.notify_all();
  }

  void run_batches() {
    std::deque<Line> batch;
    for (;;) {
      bool stop = false;
      {
        std::unique_lock lk(mu_);
        // Looks again now and then: a bounded stop may set its flag without the lock.
        while (!cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return stopping_ || stop_asked_.load() || !queue_.empty(); })) {
        }
        if (stop_asked_.load()) stopping_ = true;
        batch.swap(queue_);
        stop = stopping_;
      }
      for (const auto& l : batch) {
        file_.write(l);
        if (!l.console_line.empty()) std::fwrite(l.console_line.data(), 1, l.console_line.size(), stderr);
      }
      file_.flush();
      if (!batch.empty() && to_stderr) std::fflush(stderr);
      batch.clear();
      if (stop) {
        std::lock_guard lk(mu_);
        if (queue_.empty()) return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Line> queue_;
  bool stopping_ = false;
  std::atomic<bool> stop_asked_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  DailyFile file_;
  std::thread writer_;
};

std::shared_mutex g_mu;      // guards g_sink; shared while emitting
std::unique_ptr<Sink> g_sink;
std::atomic<int> g_max{0};   // g_sink's most detailed level, for the cheap check
std::shared_ptr<spdlog::logger> g_prev_spdlog;

// Records logged through spdlog by code that does not use our macros.
class SpdlogBridge final : public spdlog::sinks::base_sink<std::mutex> {
protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    Level l;
    switch (m.level) {
      case spdlog::level::trace: l = Level::Trace; break;
      case spdlog::level::debug: l = Level::Debug; break;
      case spdlog::level::info: l = Level::Info; break;
      case spdlog::level::warn: l = Level::Warn; break;
      case spdlog::level::err:
      case spdlog::level::critical: l = Level::Error; break;
      default: return;
    }
    const std::string_view target = m.logger_name.size() ? std::string_view(m.logger_name.data(), m.logger_name.size())
                                                          : std::string_view("spdlog");
    if (!detail::enabled(target, l)) return;
    detail::submit(l, target, std::string_view(m.payload.data(), m.payload.size()), {});
  }
  void flush_() override {}
};

spdlog::level::level_enum spdlog_level_for(int verbosity) {
  switch (verbosity) {
    case 5: return spdlog::level::trace;
    case 4: return spdlog::level::debug;
    case 3: return spdlog::level::info;
    case 2: return spdlog::level::warn;
    case 1: return spdlog::level::err;
    default: return spdlog::level::off;
  }
}

std::optional<std::chrono::milliseconds> g_release_limit;

void uninstall() {
  std::unique_ptr<Sink> sink;
  {
    std::unique_lock lk(g_mu);
    sink = std::move(g_sink);
    g_max.store(0, std::memory_order_relaxed);
  }
  if (!sink) return;
  if (g_prev_spdlog) spdlog::set_default_logger(std::exchange(g_prev_spdlog, nullptr));
  // A writer that did not end in time still uses its sink: both stay until the process ends.
  if (!sink->stop(g_release_limit)) (void)sink.release();
}

}  // namespace

// ------------------------------------------------------------------------------------------

std::string_view level_label(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

Filter::Parsed Filter::parse(std::string_view text) {
  Parsed p;
  auto& dirs = p.filter.directives_;
  for (;;) {
    const auto comma = text.find(',');
    const auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      std::optional<Directive> d;
      if (eq == std::string_view::npos) {
        if (auto v = parse_verbosity(piece)) {
          d = Directive{"", *v};
        } else if (valid_target(piece)) {
          d = Directive{std::string(piece), 5};
        }
      } else {
        const auto target = trim(piece.substr(0, eq));
        const auto level = parse_verbosity(trim(piece.substr(eq + 1)));
        if (valid_target(target) && level) d = Directive{std::string(target), *level};
      }
      if (d) {
        // A later directive for the same target replaces the earlier one.
        std::erase_if(dirs, [&](const Directive& x) { return x.target == d->target; });
        dirs.push_back(std::move(*d));
      } else {
        p.rejected.emplace_back(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  p.filter.max_ = 0;
  for (const auto& d : dirs) p.filter.max_ = std::max(p.filter.max_, d.verbosity);
  return p;
}

bool Filter::enabled(std::string_view target, Level level) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return static_cast<int>(level) <= d.verbosity;
  }
  return false;
}

std::string default_filter_text(std::string_view level_text) {
  return fmt::format("{},{}=warn,{}=warn,{}=warn", level_text, kQuicTarget, kTlsTarget, kMdnsTarget);
}

std::string log_file_name(std::string_view stem, std::chrono::system_clock::time_point t) {
  const auto u = split_utc(t);
  return fmt::format("{}.log.{:04}-{:02}-{:02}", stem, u.year, u.month, u.day);
}

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  const auto u = split_utc(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", u.year, u.month, u.day, u.hour, u.minute, u.second,
                     u.micros);
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      append_escaped_ascii(out, c);
      ++i;
    } else if (const auto n = utf8_sequence_length(s, i, bad)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      ++i;
    }
  }
  out += '"';
}

std::string format_file_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                             std::string_view message, std::string_view fields) {
  std::string out = format_timestamp(t);
  out += ' ';
  out += level_label(level);
  out += ' ';
  out += target;
  out += ": ";
  out += message;
  out += fields;
  out += '\n';
  return out;
}

std::string format_console_line(std::chrono::system_clock::time_point t, Level level, std::string_view message,
                                std::string_view fields, bool color) {
  std::string out;
  if (color) out += "\x1b[2m";
  out += format_timestamp(t);
  if (color) out += "\x1b[0m";
  out += ' ';
  if (color) out += level_color(level);
  out += level_label(level);
  if (color) out += "\x1b[0m";
  out += ' ';
  out += message;
  out += fields;
  out += '\n';
  return out;
}

std::string LogInitError::display() const {
  switch (kind) {
    case Kind::OpenFile: return "failed to initialise the daily log file: " + cause;
    case Kind::WriterThread: return "failed to start the log writer thread: " + cause;
  }
  return cause;
}

LogGuard::LogGuard(LogGuard&& o) noexcept : active_(std::exchange(o.active_, false)) {}
LogGuard& LogGuard::operator=(LogGuard&& o) noexcept {
  if (this != &o) {
    release();
    active_ = std::exchange(o.active_, false);
  }
  return *this;
}
LogGuard::~LogGuard() { release(); }
void LogGuard::release() {
  if (std::exchange(active_, false)) uninstall();
}

std::expected<LogGuard, LogInitError> init_logging(const LogSetup& setup) {
  {
    std::shared_lock lk(g_mu);
    if (g_sink) return LogGuard{};  // one sink per process; the later set-up is dropped
  }
  const Clock& clock = setup.clock ? *setup.clock : SystemClock::instance();

  DailyFile file(setup.folder, setup.stem, setup.to_file);
  if (setup.to_file) {
    std::error_code ec;
    std::filesystem::create_directories(setup.folder, ec);  // the file open below decides
    cleanup_old_logs(setup.folder, setup.cleanup_prefix.value_or(setup.stem), setup.keep_days, clock);
    if (auto r = file.open_for(clock.wall()); !r) {
      return std::unexpected(LogInitError{LogInitError::Kind::OpenFile, r.error()});
    }
  }

  std::optional<std::string> env = setup.env_filter;
  if (!env) {
    if (const char* v = std::getenv(kFilterEnvVar); v && *v) env = v;
  }
  std::optional<Filter> filter;
  if (env && !env->empty()) {
    auto p = Filter::parse(*env);
    if (p.rejected.empty()) filter = std::move(p.filter);
  }
  if (!filter) {
    auto p = Filter::parse(default_filter_text(setup.level_text));
    for (const auto& r : p.rejected) std::fprintf(stderr, "ignoring log directive that does not parse: %s\n", r.c_str());
    filter = std::move(p.filter);
  }

  const char* no_color = std::getenv("NO_COLOR");
  const bool color = !(no_color && *no_color);
  auto sink = std::make_unique<Sink>(std::move(*filter), clock, std::move(file), setup.to_stderr, color);
  try {
    sink->start();
  } catch (const std::system_error& e) {
    return std::unexpected(LogInitError{LogInitError::Kind::WriterThread, e.what()});
  }

  const int max = sink->filter.max_verbosity();
  {
    std::unique_lock lk(g_mu);
    if (g_sink) {  // lost a race with another set-up
      lk.unlock();
      sink->stop();
      return LogGuard{};
    }
    g_sink = std::move(sink);
    g_max.store(max, std::memory_order_relaxed);
    g_release_limit = setup.release_limit;
  }
  auto bridge = std::make_shared<spdlog::logger>("", std::make_shared<SpdlogBridge>());
  bridge->set_level(spdlog_level_for(max));
  g_prev_spdlog = spdlog::default_logger();
  spdlog::set_default_logger(std::move(bridge));

  LogGuard g;
  g.active_ = true;
  return g;
}

std::expected<LogGuard, LogInitError> init_logging(const std::filesystem::path& folder, std::string_view stem,
                                                   std::string_view level_text) {
  return init_logging(LogSetup{folder, std::string(stem), std::string(level_text)});
}

LogGuard init_logging_or_exit(const std::filesystem::path& folder, std::string_view stem, std::string_view level_text) {
  auto g = init_logging(folder, stem, level_text);
  if (!g) {
    std::fprintf(stderr, "%s\n", g.error().display().c_str());
    std::exit(EXIT_FAILURE);
  }
  return std::move(*g);
}

void cleanup_old_logs(const std::filesystem::path& folder, std::string_view prefix, unsigned days, const Clock& clock) {
  namespace fs = std::filesystem;
  const auto cutoff = clock.wall() - std::chrono::seconds(static_cast<std::int64_t>(days) * 86'400);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    std::error_code e2;
    const auto u8 = entry.path().filename().u8string();
    const std::string name(reinterpret_cast<const char*>(u8.data()), u8.size());
    if (!name.starts_with(prefix)) continue;
    if (entry.is_directory(e2)) continue;  // only files are deleted
    const auto written = entry.last_write_time(e2);
    if (e2) continue;
    const auto written_sys = std::chrono::file_clock::to_sys(written);
    if (written_sys < cutoff) fs::remove(entry.path(), e2);
  }
}

namespace detail {

int max_verbosity() { return g_max.load(std::memory_order_relaxed); }

bool enabled(std::string_view target, Level level) {
  std::shared_lock lk(g_mu);
  return g_sink && g_sink->filter.enabled(target, level);
}

void submit(Level level, std::string_view target, std::string_view message, std::string_view fields) {
  std::shared_lock lk(g_mu);
  if (!g_sink) return;
  Sink& s = *g_sink;
  const auto t = s.clock.wall();
  Line l{t, format_file_line(t, level, target, message, fields), {}};
  if (s.to_stderr) l.console_line = format_console_line(t, level, message, fields, s.color);
  s.push(std::move(l));
}

}  // namespace detail

}  // namespace cv::log
