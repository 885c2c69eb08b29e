#include "files/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/command_for_test.hpp"
#include "base/temp_dir_for_test.hpp"

namespace cv::files {
namespace {
namespace fs = std::filesystem;

std::string hex(const Sha256& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Debian's sha256sum is the reference.
std::string sha256sum(const fs::path& p) {
  return cv::test::output_of("sha256sum '" + p.string() + "'").substr(0, 64);
}

TEST(Sha256File, MatchesSha256sumAroundThePieceSize) {
  test::TempDir t;
  struct Case {
    const char* name;
    std::size_t size;
  } const cases[] = {{"empty", 0}, {"one", 1}, {"piece", 262144}, {"piece_plus", 262145}, {"three", 3 * 262144 + 17}};
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    std::ofstream(t / c.name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto got = sha256_file(t / c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(hex(*got), sha256sum(t / c.name)) << c.name;
  }
  EXPECT_EQ(hex(*sha256_file(t / "empty")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256File, MissingFileIsAnError) {
  test::TempDir t;
  const auto got = sha256_file(t / "missing.exe");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace cv::files
