#include "base/temp_dir_for_test.hpp"
#include "config/config_file.hpp"
#include "config/json_form.hpp"
#include "base/command_for_test.hpp"
#include "config/test_support.hpp"
#include "cv_config_test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace cv::config {
namespace {
namespace fs = std::filesystem;
using cv::test::run_command;
using testing::slurp;
using testing::spit;
using cv::test::TempDir;

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The program the demo runs.
TEST(ConfigTool, ShowPrintsTheEffectiveSettingsAndSavesThem) {
  TempDir root;
  const std::string cmd =
      "COMPUTERNAME=DESK CORVANE_DATA_ROOT='" + root.path().string() + "' '" + CV_CONFIG_TOOL + "' show 2>/dev/null";
  auto r = run_command(cmd);
  ASSERT_EQ(r.status, 0) << r.out;
  auto shown = deserialize_config_json_text(r.out);
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_EQ(shown->device.name, "DESK");
  auto saved = load_config(root.path() / "config/config.toml");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, *shown);

  // A broken file: moved aside, the defaults shown and saved. The second is one toml++ itself
  // must not be given (a no-break space in code, where it asks its table of blanks).
  const std::string broken[] = {"[network]\nport = 80\nport = 81\n", "[network]\nport = 80\xc2\xa0\n"};
  for (const auto& text : broken) {
    for (const auto& e : fs::directory_iterator(root.path() / "config")) fs::remove(e.path());
    spit(root.path() / "config/config.toml", text);
    auto again = run_command(cmd);
    ASSERT_EQ(again.status, 0) << text;
    auto defaults = deserialize_config_json_text(again.out);  // stdout holds the JSON and nothing else
    ASSERT_TRUE(defaults) << again.out;
    EXPECT_EQ(defaults->network, NetworkConfig{});
    auto names = entries(root.path() / "config");
    ASSERT_EQ(names.size(), 2u) << text;
    EXPECT_EQ(names[0], "config.toml");
    EXPECT_EQ(names[1].string().rfind("config.toml.bad-", 0), 0u);
    EXPECT_EQ(slurp(root.path() / "config" / names[1]), text);
  }
}

}  // namespace
}  // namespace cv::config
