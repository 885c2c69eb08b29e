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

std::string sha256sum(const fs::path& p) {
  const std::string cmd = "sha256sum '" + p.string() + "'";
  std::FILE* f = popen(cmd.c_str(), "r");
  char buf[65] = {};
  const std::size_t n = std::fread(buf, 1, 64, f);
  pclose(f);
  return std::string(buf, n);
}

TEST(Sha256File, MatchesSha256sum) {
  test::TempDir t;
  struct Case {
    const char* name;
    std::size_t size;
  } const cases[] = {{"empty", 0}, {"one", 1}, {"piece", 262144}, {"piece_plus", 262145}, {"three", 3 * 262144 + 17}};
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    write(t / c.name, bytes);
    const auto got = sha256_file(t / c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(hex_lower(*got), sha256sum(t / c.name)) << c.name;
  }
  EXPECT_EQ(hex_lower(*sha256_file(t / "empty")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256File, MissingFileIsAnError) {
  test::TempDir t;
  const auto got = sha256_file(t / "missing.exe");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace cv::updates
