#include "base/temp_dir_for_test.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

TEST(TempDir, EachIsAFreshFolderOfItsOwnAndGoesWithEverythingInIt) {
  fs::path first, second;
  {
    cv::test::TempDir a, b;
    first = a.path();
    second = b.path();
    EXPECT_NE(first, second);
    for (const auto& p : {first, second}) {
      EXPECT_TRUE(fs::is_directory(p)) << p;
      EXPECT_TRUE(fs::is_empty(p)) << p;
      EXPECT_EQ(p.parent_path() / "", fs::temp_directory_path() / "");  // the same with or without a final separator
    }
    EXPECT_EQ(a / "f", first / "f");
    fs::create_directories(a / "x" / "y");
    std::ofstream(a / "x" / "y" / "f") << "x";
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}
