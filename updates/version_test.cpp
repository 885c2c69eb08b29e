#include "updates/version.hpp"

#include <gtest/gtest.h>

namespace cv::updates {
namespace {

struct ParseCase {
  const char* text;
  std::optional<Version> want;
};

TEST(ParseVersion, Table) {
  const ParseCase cases[] = {
      {"1.4.0", Version{1, 4, 0}},
      {"  v1.4.0  ", Version{1, 4, 0}},
      {"vv1.2.3", Version{1, 2, 3}},
      {"V1.0.0", Version{1, 0, 0}},
      {"1.4.0-rc2", Version{1, 4, 0}},
      {"1.4.0+7", Version{1, 4, 0}},
      {"2", Version{2, 0, 0}},
      {"1.2", Version{1, 2, 0}},
      {"1.x.5", Version{1, 0, 5}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"+1.+2.+3", std::nullopt},  // the cut at "+" comes first
      {"0.10.0", Version{0, 10, 0}},
      {"18446744073709551615.0.0", Version{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.18446744073709551616", Version{1, 0, 0}},
      {"release-5", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"+", std::nullopt},
      {"-1.0.0", std::nullopt},
      {".1.2", std::nullopt},
      {"1 .2", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"1..3", Version{1, 0, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(Versions, NewerIsByNumbersNotText) {
  EXPECT_TRUE(is_newer("0.10.0", "0.9.9-a1b2c3d"));
  EXPECT_TRUE(is_newer("V1.0.0", "0.9.9-a1b2c3d"));
  EXPECT_FALSE(is_newer("0.9.9", "0.9.9-a1b2c3d"));
  EXPECT_FALSE(is_newer("V0.9.9-hotfix", "0.9.9-a1b2c3d"));
  EXPECT_FALSE(is_newer("release-5", "0.9.9"));
  EXPECT_FALSE(is_newer("1.0.0", "not a version"));
}

TEST(Versions, SameVersionOtherBuild) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } const cases[] = {
      {"1.4.0-a1b2c3d", "1.4.0-e5f6a7b", true},
      {"1.4.0-a1b2c3d", "1.4.0-a1b2c3d", false},
      {" 1.4.0-a1b2c3d", "1.4.0-a1b2c3d\t", false},
      {"1.4.0", "v1.4", true},
      {"1.4.0-a", "1.4.1-a", false},
      {"x", "y", false},
      {"1.4.0", "junk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_version_other_build(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(Versions, PackageVersionIsBeforeTheBuildId) {
  EXPECT_EQ(package_version("1.4.2-a1b2c3d"), "1.4.2");
  EXPECT_EQ(package_version("1.4.2"), "1.4.2");
}

}  // namespace
}  // namespace cv::updates
