#include "updates/packages.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "base/temp_dir_for_test.hpp"

namespace cv::updates {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(ScanUpdatePackages, OwnInstallerInUpdatesIsKeptOlderDeleted) {
  test::TempDir t;
  const fs::path updates = t / "Updates";
  for (const char* n : {"CORVANE-SETUP-1.4.1.EXE", "Corvane-Setup-1.4.2.exe", "corvane-setup-1.5.0.exe",
                        "corvane-setup-.exe", "notes.txt", "corvane-setup-1.4.2-x.exe.txt"})
    write(updates / n, "x");
  const auto own = scan_update_packages(std::nullopt, updates, "1.4.2");
  EXPECT_EQ(own, updates / "Corvane-Setup-1.4.2.exe");
  EXPECT_EQ(names(updates), (std::set<std::string>{"Corvane-Setup-1.4.2.exe", "corvane-setup-1.5.0.exe", "corvane-setup-.exe",
                                                   "notes.txt", "corvane-setup-1.4.2-x.exe.txt"}));
}

TEST(ScanUpdatePackages, InstallerFolderWinsAndSameVersionCopyGoes) {
  test::TempDir t;
  const fs::path updates = t / "Updates";
  const fs::path installer = t / "installer";
  write(installer / "Corvane-Setup-1.4.2.exe", "x");
  write(updates / "corvane-setup-1.4.2-rebuilt.exe", "x");
  write(updates / "Corvane-Setup-1.4.2.exe", "x");
  write(updates / "corvane-setup-1.4.3.exe", "x");
  EXPECT_EQ(scan_update_packages(installer, updates, "1.4.2"), installer / "Corvane-Setup-1.4.2.exe");
  EXPECT_EQ(names(updates), (std::set<std::string>{"corvane-setup-1.4.3.exe"}));
}

TEST(ScanUpdatePackages, NothingFoundAndFoldersMissing) {
  test::TempDir t;
  EXPECT_EQ(scan_update_packages(t / "nope", t / "Updates", "1.4.2"), std::nullopt);
  // A folder of the installer's name is no installer.
  fs::create_directories(t / "Updates" / "Corvane-Setup-1.4.2.exe");
  EXPECT_EQ(scan_update_packages(std::nullopt, t / "Updates", "1.4.2"), std::nullopt);
}

}  // namespace
}  // namespace cv::updates
