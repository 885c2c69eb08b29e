// A save killed at any moment leaves either the previous file or the new one, never a torn one.
#include "core/config/config_file.hpp"
#include "core/config/test_support.hpp"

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
  // Enough text that a write is not one tiny block.
  for (int i = 0; i < 200; ++i) c.hotkeys["action_" + std::to_string(i)] = "Ctrl+Alt+" + std::to_string(n);
  c.layout.revision = static_cast<std::uint64_t>(n);
  return c;
}

TEST(ConfigCrash, KillDuringSavesNeverLeavesATornFile) {
  testing::TempDir dir;
  const auto file = dir / "config.toml";
  ASSERT_TRUE(write_config_file(variant(0), file));

  std::mt19937 rng(20261216);  // fixed seed: the same kill moments on every run
  std::uniform_int_distribution<int> pause_us(0, 3000);
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int n = 1;; ++n) (void)write_config_file(variant(n % 2 == 0 ? 2 : 1), file);
    }
    ::usleep(static_cast<useconds_t>(pause_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    auto loaded = load_config(file);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().display();
    const bool known = *loaded == variant(0) || *loaded == variant(1) || *loaded == variant(2);
    EXPECT_TRUE(known) << "round " << round;
  }
}

}  // namespace
}  // namespace cv::config
