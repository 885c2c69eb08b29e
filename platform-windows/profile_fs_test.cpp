#include "platform-windows/profile_fs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/temp_dir_for_test.hpp"
#include "platform-windows/test_support.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {
namespace {

namespace fs = std::filesystem;

class ProfileFsTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir / L"a" / L"b");
    std::ofstream(dir / L"a" / L"b" / L"f.txt") << "x";
    std::ofstream(dir / L"a" / L"g.txt") << "y";
  }
  cv::test::TempDir tmp;
  const fs::path dir = tmp.path();
};

TEST_F(ProfileFsTest, KindsOfPaths) {
  EXPECT_EQ(inspect_path(dir / L"a"), PathKind::Directory);
  EXPECT_EQ(inspect_path(dir / L"a" / L"g.txt"), PathKind::File);
  EXPECT_EQ(inspect_path(dir / L"missing"), PathKind::Missing);
  EXPECT_EQ(inspect_path(dir / L"missing" / L"deeper"), PathKind::Missing);
}

TEST_F(ProfileFsTest, RemoveTreeTakesEverythingAndReportsWhatWasThere) {
  EXPECT_EQ(remove_tree(dir / L"a"), true);
  EXPECT_FALSE(fs::exists(dir / L"a"));
  EXPECT_EQ(remove_tree(dir / L"a"), false);
  std::ofstream(dir / L"single") << "z";
  EXPECT_EQ(remove_tree(dir / L"single"), true);
}

TEST_F(ProfileFsTest, PlainFoldersPassAndPathsOutsideTheBaseAreRefused) {
  EXPECT_TRUE(refuse_links(dir, dir / L"a" / L"b" / L"f.txt").has_value());
  EXPECT_TRUE(refuse_links(dir, dir / L"a" / L"new" / L"file").has_value());  // not there yet
  EXPECT_FALSE(refuse_links(dir / L"a", dir / L"elsewhere").has_value());
  EXPECT_FALSE(refuse_links(dir, dir / L".." / L"x").has_value());
}

TEST_F(ProfileFsTest, TheMachineFolderFollowsProgramData) {
  const fs::path old = machine_data_dir();
  EXPECT_EQ(old.filename(), L"Corvane");
  EXPECT_EQ(old.parent_path().filename(), L"velmora");
  ::SetEnvironmentVariableW(L"ProgramData", dir.c_str());
  EXPECT_EQ(machine_data_dir(), dir / L"velmora" / L"Corvane");
  ::SetEnvironmentVariableW(L"ProgramData", nullptr);
  EXPECT_EQ(machine_data_dir(), fs::path(L"C:\\ProgramData\\velmora\\Corvane"));
  ::SetEnvironmentVariableW(L"ProgramData", old.parent_path().parent_path().c_str());
}

TEST_F(ProfileFsTest, NeedsWindowsAJunctionIsRefusedAndRemovedWithoutItsTarget) {
  CV_NEEDS_WINDOWS("wine has no junctions");
  const fs::path target = dir / L"a";
  const fs::path tree = dir / L"tree";
  fs::create_directories(tree);
  const fs::path link = tree / L"link";
  const std::wstring cmd = L"cmd /c mklink /J \"" + link.wstring() + L"\" \"" + target.wstring() + L"\" >nul";
  ASSERT_EQ(_wsystem(cmd.c_str()), 0);
  EXPECT_EQ(inspect_path(link), PathKind::Link);
  auto refused = refuse_links(dir, link / L"b" / L"f.txt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("junction or symbolic link"), std::string::npos);
  EXPECT_FALSE(is_owned_by_system_or_admins(link).has_value());
  EXPECT_EQ(remove_tree(tree), true);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(target / L"b" / L"f.txt"));
  EXPECT_TRUE(fs::exists(target / L"g.txt"));
}

TEST_F(ProfileFsTest, NeedsWindowsANewFileIsOwnedByItsUserUntilGivenToAdministrators) {
  CV_NEEDS_WINDOWS("wine keeps no file owners");
  const fs::path f = dir / L"a" / L"g.txt";
  EXPECT_EQ(is_owned_by_system_or_admins(f), false);
  set_owner_administrators(f);
  if (is_elevated()) {
    EXPECT_EQ(is_owned_by_system_or_admins(f), true);
  }
}

}  // namespace
}  // namespace cv::platform::win
