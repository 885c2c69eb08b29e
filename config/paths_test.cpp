#include "config/paths.hpp"

#include "base/temp_dir_for_test.hpp"
#include "config/test_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace cv::config {
namespace {
namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AgentPaths, DataRootGivesConfigAndDataBelowIt) {
  const auto p = resolve_agent_paths(env_of({{"CORVANE_DATA_ROOT", "/srv/agent"}, {"HOME", "/home/u"}}));
  EXPECT_EQ(p.config_dir, fs::path("/srv/agent/config"));
  EXPECT_EQ(p.data_dir, fs::path("/srv/agent/data"));
  EXPECT_EQ(config_file_path(p), fs::path("/srv/agent/config/config.toml"));
  EXPECT_EQ(peers_file_path(p), fs::path("/srv/agent/config/peers.toml"));
  EXPECT_EQ(identity_file_path(p), fs::path("/srv/agent/config/identity.bin"));
  EXPECT_EQ(logs_dir_path(p), fs::path("/srv/agent/data/logs"));
  EXPECT_EQ(updates_dir_path(p), fs::path("/srv/agent/data/Updates"));
  EXPECT_EQ(topology_file_path(p), fs::path("/srv/agent/data/topology.json"));
  EXPECT_EQ(paths_from_root("rel").config_dir, fs::path("rel/config"));
}

TEST(AgentPaths, PerUserFoldersWhenNoRootIsGiven) {
#ifdef _WIN32
  // The user's known folders, roaming for the settings and local for the data, whatever HOME
  // or XDG say.
  const auto p = resolve_agent_paths(env_of({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}}));
  EXPECT_EQ(p.config_dir.filename(), fs::path("Corvane"));
  EXPECT_EQ(p.config_dir.parent_path().filename(), fs::path("velmora"));
  EXPECT_EQ(p.data_dir.filename(), fs::path("Corvane"));
  EXPECT_NE(p.config_dir, p.data_dir);
  EXPECT_EQ(resolve_agent_paths(env_of({})).config_dir, p.config_dir);
#else
  struct Case {
    std::map<std::string, std::string> env;
    const char* config;
    const char* data;
  };
  const Case cases[] = {
      {{{"CORVANE_DATA_ROOT", ""}, {"HOME", "/home/u"}}, "/home/u/.config/velmora/Corvane",
       "/home/u/.local/share/velmora/Corvane"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/dat"}}, "/cfg/velmora/Corvane",
       "/dat/velmora/Corvane"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "relative"}}, "/home/u/.config/velmora/Corvane",
       "/home/u/.local/share/velmora/Corvane"},
  };
  for (const auto& k : cases) {
    const auto p = resolve_agent_paths(env_of(k.env));
    EXPECT_EQ(p.config_dir, fs::path(k.config));
    EXPECT_EQ(p.data_dir, fs::path(k.data));
  }
  // Without a home folder both lie side by side in the temporary folder.
  const auto p = resolve_agent_paths(env_of({}));
  EXPECT_EQ(p.config_dir, p.data_dir);
  EXPECT_EQ(p.config_dir.filename(), fs::path("Corvane"));
#endif
}

TEST(AgentPaths, CreateMakesAllThreeFoldersAndStopsAtTheFirstFailure) {
  cv::test::TempDir dir;
  const auto p = paths_from_root(dir.path() / "root");
  ASSERT_TRUE(create_agent_dirs(p));
  EXPECT_TRUE(fs::is_directory(p.config_dir));
  EXPECT_TRUE(fs::is_directory(logs_dir_path(p)));
  ASSERT_TRUE(create_agent_dirs(p));

  testing::spit(dir / "file", "x");
  const AgentPaths blocked{dir / "file/config", dir / "other/data"};
  EXPECT_FALSE(create_agent_dirs(blocked));
  EXPECT_FALSE(fs::exists(dir / "other"));
}

}  // namespace
}  // namespace cv::config
