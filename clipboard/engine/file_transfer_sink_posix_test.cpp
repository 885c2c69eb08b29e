// Local file copies are offered under the names a file transfer sends: made safe for Windows,
// top-level names unique, links skipped with a note (symbolic links: POSIX hosts).
#include "clipboard/engine/file_transfer_sink.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_dir_for_test.hpp"
#include "platform-sim/file_access_sim.hpp"

namespace cv::clipboard {
namespace {

namespace fs = std::filesystem;

TEST(FileTransferSink, LocalCopiesAreOfferedUnderTheNamesFileTransferSends) {
  cv::test::TempDir dir;
  const fs::path top = dir.path() / "Ordner";
  fs::create_directories(top / "leer");
  std::ofstream(top / "a:b.txt") << "x";
  std::ofstream(top / "CON.txt") << "yy";
  fs::create_symlink(top / "a:b.txt", top / "verweis");
  std::ofstream(dir.path() / "Ordner.txt") << "";
  auto collect = file_transfer_collector(platform::sim::make_host_file_access());
  auto got = collect({(top).string(), (dir.path() / "Ordner.txt").string(), top.string()});
  ASSERT_TRUE(got.has_value()) << got.error();
  std::vector<std::string> rel;
  for (const auto& f : got->files) rel.push_back(f.entry.rel_path + (f.entry.is_dir ? "/" : ""));
  EXPECT_EQ(rel, (std::vector<std::string>{"Ordner/", "Ordner/_CON.txt", "Ordner/a_b.txt", "Ordner/leer/", "Ordner.txt",
                                           "Ordner (1)/", "Ordner (1)/_CON.txt", "Ordner (1)/a_b.txt", "Ordner (1)/leer/"}));
  EXPECT_EQ(got->files[1].entry.size, 2u);
  EXPECT_EQ(got->files[1].path, top / "CON.txt");
  ASSERT_EQ(got->skipped.size(), 2u);
  EXPECT_TRUE(got->skipped[0].starts_with("Verknüpfung übersprungen: ")) << got->skipped[0];
  EXPECT_FALSE(collect({(dir.path() / "fehlt").string()}).has_value());

  const auto served = to_transfer_files(got->files);
  ASSERT_EQ(served.size(), got->files.size());
  EXPECT_EQ(served[2].entry.rel_path(), "Ordner/a_b.txt");
  EXPECT_EQ(served[2].path, top / "a:b.txt");
}

}  // namespace
}  // namespace cv::clipboard
