// The system information text line by line, and the bundle as zipinfo and unzip see it: which
// files go in and in which order, stored and dated 1980-01-01, the target rules.
#include "updates/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/command_for_test.hpp"
#include "base/temp_dir_for_test.hpp"

namespace cv::updates {
namespace {
namespace fs = std::filesystem;

using cv::test::output_of;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

SystemFacts sample() {
  SystemFacts f;
  f.version = "1.4.2-0a1b2c3";
  f.protocol = 0x10000;
  f.os = "Windows";
  f.device_name = "Büro-PC";
  f.device_id = "11111111-2222-3333-4444-555555555555";
  f.input_source = true;
  f.stream_source = true;
  f.connection_state = "Reconnecting";
  f.last_error = "Zeitüberschreitung \"QUIC\"\n";
  f.cpu_pct = 3.26f;
  f.rss_mb = 81.04f;
  f.screens = {{1, 2560, 1440, 0, 0, 96, 144000, true, "LG"}, {2, 1920, 1080, -1920, -200, 144, 59940, false, "DELL"}};
  f.audio = {{"render", "Lautsprecher", "{0.0.0}.{a}", true, false}, {"capture", "Kabel", "{0.0.1}.{b}", false, true}};
  f.warnings = {{"firewall", "Port blockiert"}};
  return f;
}

TEST(SystemInfoText, GoldenWithoutASession) {
  EXPECT_EQ(system_info_text(sample()),
            "Corvane 1.4.2-0a1b2c3 (proto 0x10000)\n"
            "os: Windows\n"
            "device: Büro-PC (11111111-2222-3333-4444-555555555555)\n"
            "roles: input_source=true headset_sink=false stream_source=true\n"
            "connection: Reconnecting, last error: Some(\"Zeitüberschreitung \\\"QUIC\\\"\\n\")\n"
            "process: cpu 3.3% rss 81.0 MB\n"
            "screen 1: 2560x1440+0+0 dpi=96 144000 mHz primary=true 'LG'\n"
            "screen 2: 1920x1080+-1920+-200 dpi=144 59940 mHz primary=false 'DELL'\n"
            "audio render: Lautsprecher [{0.0.0}.{a}] default=true virtual=false\n"
            "audio capture: Kabel [{0.0.1}.{b}] default=false virtual=true\n"
            "warning firewall: Port blockiert\n");
}

TEST(SystemInfoText, GoldenWithASession) {
  auto f = sample();
  f.connection_state = "Connected";
  f.last_error.reset();
  f.screens.clear();
  f.audio.clear();
  f.warnings.clear();
  f.peer = SystemFacts::Peer{"99999999-8888-7777-6666-555555555555", "1.4.1-ffffff0", {"input", "logs"}, 812, -4200};
  EXPECT_EQ(system_info_text(f),
            "Corvane 1.4.2-0a1b2c3 (proto 0x10000)\n"
            "os: Windows\n"
            "device: Büro-PC (11111111-2222-3333-4444-555555555555)\n"
            "roles: input_source=true headset_sink=false stream_source=true\n"
            "connection: Connected, last error: None\n"
            "peer: 99999999-8888-7777-6666-555555555555 v1.4.1-ffffff0 caps=[\"input\", \"logs\"]\n"
            "rtt_us: Some(812), clock_offset_us: Some(-4200)\n"
            "process: cpu 3.3% rss 81.0 MB\n");
  f.peer = SystemFacts::Peer{"x", "", {}, std::nullopt, std::nullopt};
  EXPECT_NE(system_info_text(f).find("peer: x v caps=[]\nrtt_us: None, clock_offset_us: None\n"), std::string::npos);
}

TEST(DiagnosticsArchivePath, TargetRules) {
  // Full paths of this system (a drive on Windows): the answer is always one.
  const fs::path r = fs::absolute("/");
  const auto full = [](const fs::path& p) { return p.lexically_normal(); };
  const DiagnosticsInput base{r / "c", r / "d", std::nullopt, "", 1700000000};
  struct Case {
    std::optional<fs::path> target;
    fs::path want;
  } const cases[] = {
      {std::nullopt, r / "d/corvane-diagnostics-1700000000.zip"},
      {r / "t/bundle.zip", r / "t/bundle.zip"},
      {r / "t/Support", r / "t/Support/corvane-diagnostics-1700000000.zip"},
      {r / "t/old.logs", r / "t/old.logs"},
      {r / "t/.hidden", r / "t/.hidden/corvane-diagnostics-1700000000.zip"},
      // Relative: in the data folder, not wherever the agent was started.
      {fs::path("support"), r / "d/support/corvane-diagnostics-1700000000.zip"},
      {fs::path("sub/../b.zip"), r / "d/b.zip"},
  };
  for (const auto& c : cases) {
    auto in = base;
    in.target = c.target;
    EXPECT_EQ(diagnostics_archive_path(in), full(c.want)) << (c.target ? c.target->string() : "none");
  }
  auto early = base;
  early.unix_seconds = -5;
  EXPECT_EQ(diagnostics_archive_path(early), full(r / "d/corvane-diagnostics-0.zip"));
}

struct Bundle : ::testing::Test {
  test::TempDir t;
  DiagnosticsInput in;
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "unzip, zipinfo and python3 are the Linux build's oracles";
#endif
    fs::create_directories(t / "config");
    fs::create_directories(t / "data" / "logs");
    in = DiagnosticsInput{t / "config", t / "data", std::nullopt, "Corvane 1.4.2\n", 1700000000};
  }
  void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
};

TEST_F(Bundle, ZipinfoShowsStoredEntriesOf1980InOrderAndUnzipChecksThem) {
  write(t / "config" / "config.toml", "schema_version = 1\n");
  write(t / "config" / "peers.toml", "[[peer]]\n");
  write(t / "config" / "identity.bin", "private key");
  write(t / "data" / "logs" / "agent.log.2026-12-17", std::string(100000, 'a'));
  write(t / "data" / "logs" / "Grüße.log", "ü\n");
  write(t / "data" / "logs" / "crash-1.txt", "crash\n");
  fs::create_directory(t / "data" / "logs" / "sub");
  write(t / "outside.txt", "not mine");
  fs::create_symlink(t / "outside.txt", t / "data" / "logs" / "link.log");
  // Exactly 32 MiB by its size is one byte too many (sparse: no disk used).
  std::ofstream(t / "data" / "logs" / "big.log").close();
  fs::resize_file(t / "data" / "logs" / "big.log", kMaxBundledLogBytes);
  write(t / "data" / "topology.json", "{}");

  auto r = write_diagnostics_zip(in);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, t / "data" / "corvane-diagnostics-1700000000.zip");

  const std::string test = output_of("unzip -t " + quoted(*r) + " 2>&1");
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  EXPECT_EQ(output_of("unzip -p " + quoted(*r) + " system-info.txt"), "Corvane 1.4.2\n");

  // One line per entry: permissions, version, system, size, type, method, date.time, name.
  std::istringstream lines(output_of("LC_ALL=C.UTF-8 zipinfo -s -T " + quoted(*r) + " 2>&1"));
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string perms, ver, os, size, type, method, date, name;
    if (!(fields >> perms >> ver >> os >> size >> type >> method >> date)) continue;
    if (method.size() != 4) continue;  // the header and the total line
    std::getline(fields >> std::ws, name);
    EXPECT_EQ(method, "stor") << line;
    EXPECT_EQ(date, "19800101.000000") << line;
    names.push_back(name);
  }
  // unzip 6.0 reads the names of an archive made "on MS-DOS" as code page 437 even with the
  // UTF-8 flag set; python's zipfile honours the flag, as Windows does.
  std::istringstream listed(output_of("python3 -c 'import sys, zipfile; print(*zipfile.ZipFile(sys.argv[1]).namelist(), sep=\"\\n\")' " + quoted(*r)));
  std::vector<std::string> python_names;
  while (std::getline(listed, line)) python_names.push_back(line);
  EXPECT_EQ(python_names.size(), names.size());
  names = python_names;
  // The log folder's entries come in its listing order; the set is what counts there.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"system-info.txt", "config.toml", "peers.toml"}));
  std::vector<std::string> logs(names.begin() + 3, names.end());
  std::ranges::sort(logs);
  EXPECT_EQ(logs, (std::vector<std::string>{"logs/Grüße.log", "logs/agent.log.2026-12-17", "logs/crash-1.txt"}));
  // Nothing else is left beside the archive.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(t / "data")) left.push_back(e.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"corvane-diagnostics-1700000000.zip", "logs", "topology.json"}));
}

TEST_F(Bundle, MissingFilesAndTargets) {
  // Never paired, no logs folder: only the text and the configuration.
  fs::remove_all(t / "data" / "logs");
  write(t / "config" / "config.toml", "x");
  in.target = t / "new" / "folder";
  auto r = write_diagnostics_zip(in);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, t / "new" / "folder" / "corvane-diagnostics-1700000000.zip");
  EXPECT_EQ(output_of("zipinfo -1 " + quoted(*r)), "system-info.txt\nconfig.toml\n");

  // A named file replaces what stood there.
  write(t / "bundle.zip", "old bytes");
  in.target = t / "bundle.zip";
  r = write_diagnostics_zip(in);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(output_of("zipinfo -1 " + quoted(*r)), "system-info.txt\nconfig.toml\n");

  // A folder with a dot is taken as the file's name: that fails.
  fs::create_directories(t / "old.logs");
  in.target = t / "old.logs";
  r = write_diagnostics_zip(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (t / "old.logs").lexically_normal().string() + " ist ein Ordner");
  // A parent that is a file.
  in.target = t / "bundle.zip" / "x.zip";
  EXPECT_FALSE(write_diagnostics_zip(in));
}

}  // namespace
}  // namespace cv::updates
