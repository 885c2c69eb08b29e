#include "base/log.hpp"

#include "base/atomic_file.hpp"
#include "base/crash.hpp"
#include "base/env_for_test.hpp"
#include "base/temp_dir_for_test.hpp"
#include "base/version.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using cv::test::set_env;
using cv::test::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono;
using cv::log::Level;

sys_time<microseconds> utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

std::string slurp(const fs::path& p) { return cv::read_file(p).value_or("<missing>"); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Names and line format

TEST(LogFormat, FileNameIsStemLogAndUtcDate) {
  EXPECT_EQ(cv::log::log_file_name("agent", utc(2026, 12, 14, 19, 10, 0)), "agent.log.2026-12-14");
  EXPECT_EQ(cv::log::log_file_name("logon-agent", utc(2026, 1, 2, 0, 0, 0)), "logon-agent.log.2026-01-02");
  EXPECT_EQ(cv::log::log_file_name("agent", utc(2026, 12, 31, 23, 59, 59, 999999)), "agent.log.2026-12-31");
  EXPECT_EQ(cv::log::log_file_name("agent", utc(2027, 1, 1, 0, 0, 0)), "agent.log.2027-01-01");
}

TEST(LogFormat, TimestampHasMicrosecondsAndZ) {
  EXPECT_EQ(cv::log::format_timestamp(utc(2026, 12, 14, 19, 10, 0, 123456)), "2026-12-14T19:10:00.123456Z");
  EXPECT_EQ(cv::log::format_timestamp(utc(2026, 3, 4, 5, 6, 7, 8)), "2026-03-04T05:06:07.000008Z");
  // Sub-microsecond parts are cut, not rounded up into the next second.
  EXPECT_EQ(cv::log::format_timestamp(utc(2026, 3, 4, 5, 6, 7, 999999) + nanoseconds(999)),
            "2026-03-04T05:06:07.999999Z");
}

TEST(LogFormat, FileLineAndConsoleLine) {
  const auto t = utc(2026, 12, 14, 19, 10, 0, 123456);
  struct Case {
    Level level;
    std::string_view label;
  } cases[] = {{Level::Error, "ERROR"}, {Level::Warn, " WARN"}, {Level::Info, " INFO"}, {Level::Debug, "DEBUG"},
               {Level::Trace, "TRACE"}};
  for (const auto& c : cases) {
    EXPECT_EQ(cv::log::format_file_line(t, c.level, "corvane_core::engine::remote_logs", "logs sent", " files=3"),
              fmt::format("2026-12-14T19:10:00.123456Z {} corvane_core::engine::remote_logs: logs sent files=3\n",
                          c.label));
    EXPECT_EQ(cv::log::format_console_line(t, c.level, "logs sent", " files=3", false),
              fmt::format("2026-12-14T19:10:00.123456Z {} logs sent files=3\n", c.label));
  }
  const auto colored = cv::log::format_console_line(t, Level::Warn, "m", "", true);
  EXPECT_NE(colored.find("\x1b["), std::string::npos);
  EXPECT_NE(colored.find(" WARN"), std::string::npos);
}

struct Shown {
  std::string display() const { return "shown text"; }
};

TEST(LogFormat, FieldValues) {
  auto render = [](const auto& v) {
    std::string s;
    cv::log::append_value(s, v);
    return s;
  };
  EXPECT_EQ(render(std::string("plain")), "\"plain\"");
  EXPECT_EQ(render("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
  EXPECT_EQ(render(std::string("nul\0x", 5)), R"("nul\0x")");
  EXPECT_EQ(render(std::string_view("\x01\x7f")), R"("\u{1}\u{7f}")");
  EXPECT_EQ(render(std::string_view("Gerät")), "\"Gerät\"");
  EXPECT_EQ(render(std::string_view("bad\xff")), "\"bad\xEF\xBF\xBD\"");
  // A lead byte past U+10FFFF is no character even with continuation bytes after it.
  EXPECT_EQ(render(std::string_view("\xF5\x80\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(render(42), "42");
  EXPECT_EQ(render(-7LL), "-7");
  EXPECT_EQ(render(true), "true");
  EXPECT_EQ(render(2.5), "2.5");
  EXPECT_EQ(render(fs::path("/tmp/x y")), "\"/tmp/x y\"");
  EXPECT_EQ(render(Shown{}), "shown text");
  EXPECT_EQ(render(std::make_error_code(std::errc::no_such_file_or_directory)),
            std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// ---------------------------------------------------------------------------------------------
// Filter

TEST(LogFilter, DirectivesAsConfiguredAndFromTheEnvironment) {
  struct Probe {
    std::string_view target;
    Level level;
    bool passes;
  };
  struct Case {
    std::string text;
    std::vector<Probe> probes;
  };
  const std::string lib_debug = "corvane_net::quic";
  const Case cases[] = {
      {cv::log::default_filter_text("info"),
       {{"corvane_core::engine", Level::Info, true},
        {"corvane_core::engine", Level::Debug, false},
        {"ngtcp2", Level::Info, false},
        {"ngtcp2", Level::Warn, true},
        {"gnutls", Level::Error, true}}},
      // log_level "debug": the program's debug lines, the libraries still at warn.
      {cv::log::default_filter_text("debug"),
       {{"corvane_agent", Level::Debug, true},
        {"corvane_agent", Level::Trace, false},
        {"ngtcp2", Level::Debug, false},
        {"gnutls", Level::Info, false},
        {"mdnsd", Level::Warn, true}}},
      // A directive inside log_level goes in unchanged.
      {cv::log::default_filter_text("info,corvane_core::engine::update=trace"),
       {{"corvane_core::engine::update", Level::Trace, true},
        {"corvane_core::engine", Level::Debug, false},
        {"corvane_core::engine::update::check", Level::Trace, true}}},
      // A word that is no level names a target: the program's own events are all off.
      {cv::log::default_filter_text("verbose"),
       {{"corvane_agent", Level::Error, false}, {"verbose", Level::Trace, true}, {"ngtcp2", Level::Warn, true}}},
      // The environment's "debug" covers every target, the libraries included.
      {"debug", {{"ngtcp2", Level::Debug, true}, {"corvane_agent", Level::Debug, true}, {"x", Level::Trace, false}}},
      // The most specific directive wins whatever the order.
      {"corvane_core=off,corvane_core::engine=info,warn",
       {{"corvane_core::engine::x", Level::Info, true},
        {"corvane_core::ui", Level::Error, false},
        {"other", Level::Warn, true},
        {"other", Level::Info, false}}},
      {"off", {{"anything", Level::Error, false}}},
  };
  for (const auto& c : cases) {
    const auto p = cv::log::Filter::parse(c.text);
    EXPECT_TRUE(p.rejected.empty()) << c.text;
    for (const auto& pr : c.probes)
      EXPECT_EQ(p.filter.enabled(pr.target, pr.level), pr.passes) << c.text << " / " << pr.target;
  }
  EXPECT_EQ(cv::log::Filter::parse("off").filter.max_verbosity(), 0);
  EXPECT_EQ(cv::log::Filter::parse(cv::log::default_filter_text("debug")).filter.max_verbosity(), 4);
}

TEST(LogFilter, UnparseableDirectivesAreSkippedAndListed) {
  const auto p = cv::log::Filter::parse("info,corvane_agent=loud,=debug,a b");
  EXPECT_EQ(p.rejected, (std::vector<std::string>{"corvane_agent=loud", "=debug", "a b"}));
  EXPECT_TRUE(p.filter.enabled("corvane_agent", Level::Info));
  EXPECT_FALSE(p.filter.enabled("corvane_agent", Level::Debug));
}

// ---------------------------------------------------------------------------------------------
// The installed sink

cv::log::LogSetup setup_for(const fs::path& dir, const cv::Clock& clock, std::string level = "info",
                            std::optional<std::string> env = std::string()) {
  cv::log::LogSetup s;
  s.folder = dir;
  s.stem = "agent";
  s.level_text = std::move(level);
  s.clock = &clock;
  s.to_stderr = false;
  s.env_filter = std::move(env);  // empty: as if the variable were not set
  return s;
}

TEST(Logging, LinesCrossingMidnightLandInTwoFiles) {
  TempDir dir;
  cv::ManualClock clock(utc(2026, 12, 14, 23, 59, 59));
  {
    auto g = cv::log::init_logging(setup_for(dir.path() / "logs", clock));
    ASSERT_TRUE(g && g->active());
    CV_LOG_INFO("corvane_agent", "before midnight", "n", 1);
    clock.advance(seconds(1));
    CV_LOG_WARN("corvane_agent", "after midnight", "peer", std::string("desk"));
  }
  EXPECT_EQ(names_in(dir.path() / "logs"), (std::vector<std::string>{"agent.log.2026-12-14", "agent.log.2026-12-15"}));
  EXPECT_EQ(slurp(dir.path() / "logs" / "agent.log.2026-12-14"),
            "2026-12-14T23:59:59.000000Z  INFO corvane_agent: before midnight n=1\n");
  EXPECT_EQ(slurp(dir.path() / "logs" / "agent.log.2026-12-15"),
            "2026-12-15T00:00:00.000000Z  WARN corvane_agent: after midnight peer=\"desk\"\n");
}

TEST(Logging, StartsOfOneDayAppendToOneFileInOrder) {
  TempDir dir;
  cv::ManualClock clock(utc(2026, 12, 14, 8, 0, 0));
  for (int run = 0; run < 3; ++run) {
    auto g = cv::log::init_logging(setup_for(dir.path(), clock));
    ASSERT_TRUE(g);
    CV_LOG_INFO("corvane_agent", "run", "run", run);
    clock.advance(hours(1));
  }
  EXPECT_EQ(slurp(dir.path() / "agent.log.2026-12-14"),
            "2026-12-14T08:00:00.000000Z  INFO corvane_agent: run run=0\n"
            "2026-12-14T09:00:00.000000Z  INFO corvane_agent: run run=1\n"
            "2026-12-14T10:00:00.000000Z  INFO corvane_agent: run run=2\n");
}

TEST(Logging, LevelTextFiltersTheProgramAndHoldsTheLibrariesAtWarn) {
  TempDir dir;
  cv::ManualClock clock(utc(2026, 12, 14, 8, 0, 0));
  int evaluated = 0;
  auto counted = [&] { return ++evaluated; };
  {
    auto g = cv::log::init_logging(setup_for(dir.path(), clock, "info"));
    ASSERT_TRUE(g);
    CV_LOG_DEBUG("corvane_agent", "hidden", "n", counted());  // below every directive: not evaluated
    CV_LOG_INFO("corvane_agent", "shown");
    CV_LOG_INFO(cv::log::kQuicTarget, "quic chatter");
    CV_LOG_WARN(cv::log::kTlsTarget, "tls warning");
  }
  EXPECT_EQ(evaluated, 0);
  {
    auto g = cv::log::init_logging(setup_for(dir.path(), clock, "debug"));
    ASSERT_TRUE(g);
    CV_LOG_DEBUG("corvane_agent", "debug shown");
    CV_LOG_DEBUG(cv::log::kMdnsTarget, "mdns debug");
  }
  EXPECT_EQ(slurp(dir.path() / "agent.log.2026-12-14"),
            "2026-12-14T08:00:00.000000Z  INFO corvane_agent: shown\n"
            "2026-12-14T08:00:00.000000Z  WARN gnutls: tls warning\n"
            "2026-12-14T08:00:00.000000Z DEBUG corvane_agent: debug shown\n");
}

TEST(Logging, EnvironmentFilterReplacesTheLevelTextWhenItParses) {
  TempDir dir;
  cv::ManualClock clock(utc(2026, 12, 14, 8, 0, 0));
  {
    auto g = cv::log::init_logging(setup_for(dir.path(), clock, "info", "debug"));
    CV_LOG_DEBUG(cv::log::kQuicTarget, "quic debug");
  }
  {
    // Does not parse: the level text and library directives apply.
    auto g = cv::log::init_logging(setup_for(dir.path(), clock, "info", "debug,agent=loud"));
    CV_LOG_DEBUG(cv::log::kQuicTarget, "quic debug 2");
    CV_LOG_INFO("corvane_agent", "info");
  }
  EXPECT_EQ(slurp(dir.path() / "agent.log.2026-12-14"),
            "2026-12-14T08:00:00.000000Z DEBUG ngtcp2: quic debug\n"
            "2026-12-14T08:00:00.000000Z  INFO corvane_agent: info\n");
}

TEST(Logging, OneSinkPerProcessAndNothingAfterRelease) {
  TempDir dir;
  cv::ManualClock clock(utc(2026, 12, 14, 8, 0, 0));
  auto first = cv::log::init_logging(setup_for(dir.path() / "a", clock));
  ASSERT_TRUE(first && first->active());
  auto second = cv::log::init_logging(setup_for(dir.path() / "b", clock));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->active());
  CV_LOG_INFO("t", "to a");
  first->release();
  CV_LOG_INFO("t", "nowhere");
  EXPECT_EQ(slurp(dir.path() / "a" / "agent.log.2026-12-14"), "2026-12-14T08:00:00.000000Z  INFO t: to a\n");
  EXPECT_FALSE(fs::exists(dir.path() / "b" / "agent.log.2026-12-14"));
}

TEST(Logging, SpdlogRecordsAreForwardedIntoTheSink) {
  TempDir dir;
  cv::ManualClock clock(utc(2026, 12, 14, 8, 0, 0));
  {
    auto g = cv::log::init_logging(setup_for(dir.path(), clock, "info"));
    spdlog::info("from spdlog {}", 5);
    spdlog::debug("too detailed");
  }
  EXPECT_EQ(slurp(dir.path() / "agent.log.2026-12-14"), "2026-12-14T08:00:00.000000Z  INFO spdlog: from spdlog 5\n");
}

TEST(Logging, LinesFromManyThreadsAreAllWrittenWhole) {
  TempDir dir;
  cv::ManualClock clock(utc(2026, 12, 14, 8, 0, 0));
  constexpr int kThreads = 4, kLines = 500;
  {
    auto g = cv::log::init_logging(setup_for(dir.path(), clock));
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) CV_LOG_INFO("corvane_agent", "line", "t", t, "i", i);
      });
  }
  std::istringstream in(slurp(dir.path() / "agent.log.2026-12-14"));
  std::string line;
  int count = 0;
  std::vector<int> next(kThreads, 0);
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "2026-12-14T08:00:00.000000Z  INFO corvane_agent: line t=%d i=%d", &t, &i), 2)
        << line;
    ASSERT_EQ(i, next[t]++);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Logging, StandardErrorCopyHasNoTargetAndHonoursNoColor) {
  TempDir dir;
  cv::ManualClock clock(utc(2026, 12, 14, 8, 0, 0));
  struct Case {
    const char* no_color;
    bool colored;
  } cases[] = {{"1", false}, {"", true}};
  for (const auto& c : cases) {
    set_env("NO_COLOR", c.no_color);
    auto s = setup_for(dir.path(), clock);
    s.to_stderr = true;
    testing::internal::CaptureStderr();
    {
      auto g = cv::log::init_logging(s);
      CV_LOG_INFO("corvane_agent", "hello", "k", 1);
    }
    const auto err = testing::internal::GetCapturedStderr();
    set_env("NO_COLOR", nullptr);
    EXPECT_EQ(err, cv::log::format_console_line(clock.wall(), Level::Info, "hello", " k=1", c.colored));
  }
  EXPECT_EQ(cv::log::format_console_line(clock.wall(), Level::Info, "hello", " k=1", false),
            "2026-12-14T08:00:00.000000Z  INFO hello k=1\n");
}

TEST(Logging, UnopenableFileIsAnError) {
  TempDir dir;
  cv::ManualClock clock(utc(2026, 12, 14, 8, 0, 0));
  // A folder where the day's file should be.
  fs::create_directories(dir.path() / "agent.log.2026-12-14");
  auto g = cv::log::init_logging(setup_for(dir.path(), clock));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, cv::log::LogInitError::Kind::OpenFile);
  EXPECT_TRUE(g.error().display().starts_with("failed to initialise the daily log file: ")) << g.error().display();
}

// ---------------------------------------------------------------------------------------------
// Clean-up

TEST(LogCleanup, DeletesTheStemsFilesOlderThanSevenDays) {
  TempDir dir;
  // A folder's time cannot be set on Windows (its C runtime opens only files for that), so the
  // folder made now is aged by a clock that reads 30 days later.
  cv::ManualClock clock(time_point_cast<seconds>(system_clock::now()) + days(30));
  const auto now = clock.wall();
  auto make = [&](const std::string& name, system_clock::duration age) {
    const auto p = dir.path() / name;
    std::ofstream(p) << "x";
    fs::last_write_time(p, file_clock::from_sys(now - age));
  };
  make("agent.log.2026-12-06", days(8));
  make("agent-notes.txt", days(8));
  make("agent.log.2026-12-07", days(7) + seconds(1));
  make("agent.log.2026-12-07b", days(7));  // exactly at the cut-off: not older
  make("agent.log.2026-12-13", days(1));   // created long ago perhaps, but written yesterday
  make("crash-100.txt", days(400));
  make("logon-agent.log.2026-11-01", days(40));
  fs::create_directories(dir.path() / "agent-folder");

  cv::log::cleanup_old_logs(dir.path(), "agent", 7, clock);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"agent-folder", "agent.log.2026-12-07b",
                                                            "agent.log.2026-12-13", "crash-100.txt",
                                                            "logon-agent.log.2026-11-01"}));
  cv::log::cleanup_old_logs(dir.path() / "missing", "agent", 7, clock);  // ignored
}

TEST(LogCleanup, InitLoggingCleansUpBeforeOpening) {
  TempDir dir;
  cv::ManualClock clock(utc(2026, 12, 14, 12, 0, 0));
  const auto old = dir.path() / "agent.log.2026-12-01";
  std::ofstream(old) << "old";
  fs::last_write_time(old, file_clock::from_sys(clock.wall() - days(13)));
  { auto g = cv::log::init_logging(setup_for(dir.path(), clock)); }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"agent.log.2026-12-14"});
}

// ---------------------------------------------------------------------------------------------
// Crash report

TEST(CrashReport, HeadWithAndWithoutMessage) {
  EXPECT_EQ(cv::log::crash_report_head("0.2.1-abc1234", 1765739400, {"src/a.cpp", 12, 5, "boom"}),
            "Corvane crash report\nversion: 0.2.1-abc1234\ntime(unix): 1765739400\n"
            "panicked at src/a.cpp:12:5:\nboom\n\n");
  EXPECT_EQ(cv::log::crash_report_head("0.2.1-abc1234", 7, {"src/a.cpp", 12, 5, ""}),
            "Corvane crash report\nversion: 0.2.1-abc1234\ntime(unix): 7\npanicked at src/a.cpp:12:5\n\n");
}

TEST(CrashReport, SecondsAndFileName) {
  EXPECT_EQ(cv::log::crash_seconds(utc(1970, 1, 1, 0, 0, 1, 999999)), 1);
  EXPECT_EQ(cv::log::crash_seconds(utc(1969, 12, 31, 23, 0, 0)), 0);
  EXPECT_EQ(cv::log::crash_seconds(utc(2026, 12, 14, 19, 10, 0)), 1797275400);
  EXPECT_EQ(cv::log::crash_report_file_name(0), "crash-0.txt");
  EXPECT_EQ(cv::log::crash_report_file_name(1797275400), "crash-1797275400.txt");
}

std::vector<fs::path> crash_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("crash-")) out.push_back(e.path());
  return out;
}

TEST(CrashReport, ContainedFailureLeavesAReportAndTheProcessGoesOn) {
  TempDir dir;
  cv::log::install_panic_hook(dir.path());
  const auto loc = std::source_location::current();
  cv::log::report_failure("task failed: bad state", loc);
  const auto files = crash_files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const auto text = slurp(files[0]);
  const auto seconds = std::stoll(files[0].filename().string().substr(6));
  const auto head = cv::log::crash_report_head(cv::version_text(), seconds,
                                               {loc.file_name(), loc.line(), loc.column(), "task failed: bad state"});
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_NE(text.find("   0: "), std::string::npos) << text;  // at least one stack frame
  EXPECT_TRUE(text.ends_with("\n\n")) << text;
}

// The folder of a death test's reports, the same in the dying child as in the test. Where the
// child is a new run of this program that starts the test over (Windows has no fork), it takes
// the folder its parent made, which it finds in the environment it inherited.
class DeathTestFolder {
public:
  DeathTestFolder() {
    if (const char* inherited = std::getenv(kVar); inherited && *inherited) {
      path_ = inherited;
      return;
    }
    dir_.emplace();
    path_ = dir_->path();
    set_env(kVar, path_.string().c_str());
  }
  ~DeathTestFolder() {
    if (dir_) set_env(kVar, nullptr);
  }
  DeathTestFolder(const DeathTestFolder&) = delete;
  DeathTestFolder& operator=(const DeathTestFolder&) = delete;
  const fs::path& path() const { return path_; }

private:
  static constexpr const char* kVar = "CV_TEST_DEATH_FOLDER";
  std::optional<TempDir> dir_;
  fs::path path_;
};

TEST(CrashReportDeathTest, FatalSignalWritesAReportThenDies) {
  DeathTestFolder dir;
  EXPECT_DEATH(
      {
        cv::log::install_panic_hook(dir.path());
        std::abort();
      },
      "");
  const auto files = crash_files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const auto text = slurp(files[0]);
  EXPECT_TRUE(text.starts_with("Corvane crash report\nversion: " + std::string(cv::version_text()) + "\n")) << text;
  // The number is the platform's: 6 on POSIX systems, 22 in the Windows C runtime.
  const std::string failure = "panicked at <unknown>:0:0:\nfatal signal SIGABRT (" + std::to_string(SIGABRT) + ")\n\n";
  EXPECT_NE(text.find(failure), std::string::npos) << text;
}

TEST(CrashReportDeathTest, UncaughtExceptionReportsItsText) {
  DeathTestFolder dir;
  EXPECT_DEATH(
      {
        cv::log::install_panic_hook(dir.path());
        std::thread([] { throw std::runtime_error("worker gave up"); }).join();
      },
      "");
  const auto files = crash_files(dir.path());
  ASSERT_EQ(files.size(), 1u);  // the abort after terminate does not write a second one
  EXPECT_NE(slurp(files[0]).find("\nuncaught exception: worker gave up\n\n"), std::string::npos) << slurp(files[0]);
}

}  // namespace
