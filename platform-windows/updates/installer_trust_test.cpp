#include "platform-windows/updates/installer_trust.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/system_services.hpp"
#include "platform-windows/updates/installer_start.hpp"

namespace cv::platform::win {
namespace {

namespace fs = std::filesystem;

class HeldFile : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cv-held-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir_);
    file_ = dir_ / "Corvane-Setup-9.9.9.exe";
    std::ofstream(file_, std::ios::binary) << "MZ not really a program";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_, file_;
};

TEST_F(HeldFile, CannotBeWrittenReplacedOrRemovedButCanBeRead) {
  auto held = hold_unchanged(file_.wstring());
  ASSERT_TRUE(held) << held.error().display();
  Handle writer(::CreateFileW(file_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer) << "opened for writing while held";
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(::DeleteFileW(file_.c_str())) << "removed while held";
  const auto other = dir_ / "other.exe";
  std::ofstream(other, std::ios::binary) << "MZ another";
  EXPECT_FALSE(::MoveFileExW(other.c_str(), file_.c_str(), MOVEFILE_REPLACE_EXISTING)) << "replaced while held";
  Handle reader(::CreateFileW(file_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(reader) << "the system must still read it to start it";
  held->reset();
  reader.reset();
  EXPECT_TRUE(::DeleteFileW(file_.c_str())) << "free again once let go";
}

TEST_F(HeldFile, AnUnsignedFileIsNotTrusted) {
  auto held = hold_unchanged(file_.wstring());
  ASSERT_TRUE(held);
  const auto r = verified_signer(held->get(), file_.wstring());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("WinVerifyTrust: ")) << r.error().text;
}

TEST_F(HeldFile, OnlyExeFilesInTheAllowedFoldersAreConsidered) {
  InstallerPlaces places;
  places.folders = {(dir_ / "Updates").wstring()};
  places.reference = file_.wstring();
  fs::create_directories(dir_ / "Updates");
  std::ofstream(dir_ / "Updates" / "Corvane-Setup-9.9.9.bat") << "echo hi";
  for (const auto& p : {file_, dir_ / "Updates" / "Corvane-Setup-9.9.9.bat"}) {
    const auto r = start_trusted_installer(p.string(), places);
    ASSERT_FALSE(r) << p;
    EXPECT_NE(r.error().text.find("gestartet werden nur .exe-Dateien"), std::string::npos) << r.error().text;
  }
  const auto missing = start_trusted_installer((dir_ / "Updates" / "Corvane-Setup-1.0.0.exe").string(), places);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("CreateFileW: ")) << missing.error().text;
}

}  // namespace
}  // namespace cv::platform::win
