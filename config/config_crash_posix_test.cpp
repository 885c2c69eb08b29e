// A save killed at any moment leaves either the previous file or the new one, never a torn one.
#include "base/temp_dir_for_test.hpp"
#include "config/config_file.hpp"
#include "config/hotkeys.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

namespace cv::config {
namespace {

Config variant(int n) {
  Config c;
  c.general.language = "lang-" + std::to_string(n);
  // Enough text that a write is not one tiny block, every setting within its bounds (a record
  // over them would not read back as written).
  for (const auto& a : kHotkeyActions) c.hotkeys[std::string(a.name)] = "Ctrl+Alt+" + std::to_string(n);
  for (std::size_t i = 0; i < kMaxManualHosts; ++i)
    c.network.manual_hosts.push_back(std::string(kMaxHostBytes - 8, 'h') + "-" + std::to_string(i) + ":" + std::to_string(n));
  for (std::uint32_t i = 0; i < kMaxPlacements; ++i)
    c.layout.placement.push_back({"0190a6e2-7b3c-7def-8123-456789abcdef", i, static_cast<std::int32_t>(i) * n, -n});
  c.layout.revision = static_cast<std::uint64_t>(n);
  return c;
}

TEST(ConfigCrash, KillDuringSavesNeverLeavesATornFile) {
  cv::test::TempDir dir;
  const auto file = dir / "config.toml";
  ASSERT_TRUE(write_config_file(variant(0), file));

  std::mt19937 rng(20261216);  // fixed seed: the same kill moments on every run
  std::uniform_int_distribution<int> pause_us(0, 2000);
  const Config a = variant(1), b = variant(2);
  for (int round = 0; round < 25; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (int n = 0;; ++n) {
        (void)write_config_file(n % 2 == 0 ? a : b, file);
        if (n == 0) {
          const char one = 1;
          (void)!::write(ready[1], &one, 1);  // the loop is running: now the kill may come
        }
      }
    }
    ::close(ready[1]);
    char one;
    const ssize_t got = ::read(ready[0], &one, 1);
    ::close(ready[0]);
    if (got == 1) ::usleep(static_cast<useconds_t>(pause_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, 1) << "the saving child never got going";

    auto loaded = load_config(file);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().display();
    const bool known = *loaded == variant(0) || *loaded == a || *loaded == b;
    EXPECT_TRUE(known) << "round " << round;
  }
}

}  // namespace
}  // namespace cv::config
