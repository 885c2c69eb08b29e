#include "base/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "base/command_for_test.hpp"
#include "base/temp_dir_for_test.hpp"

namespace cv {
namespace {

TEST(Blake3, KnownDigests) {
  // Published test values of the BLAKE3 reference.
  EXPECT_EQ(to_hex(blake3(std::string_view{})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(to_hex(blake3(std::string_view{"abc"})),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, PiecesGiveTheDigestOfTheWhole) {
  std::vector<std::uint8_t> data(300'000);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const auto whole = blake3(data);
  // Splits across the 1 KiB chunk and 64-byte block boundaries, and the SIMD batch sizes.
  for (std::size_t piece : {1uz, 63uz, 64uz, 1023uz, 1024uz, 1025uz, 16384uz, 262144uz}) {
    Blake3 h;
    for (std::size_t at = 0; at < data.size(); at += piece)
      h.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    EXPECT_EQ(h.digest(), whole) << "pieces of " << piece;
  }
  Blake3 h;
  h.update(std::span(data).first(1000));
  const auto copy = h;
  h.reset();
  h.update(std::span(data).first(1000));
  EXPECT_EQ(h.digest(), copy.digest());
}

TEST(Blake3, AgreesWithB3sum) {
#ifdef _WIN32
  GTEST_SKIP() << "b3sum is a program of the build machine";
#else
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  test::TempDir dir;
  const auto path = dir.path() / "data.bin";
  std::vector<std::uint8_t> data(5'000'001);
  std::mt19937 rng(11);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
  const auto b3sum = test::run_command("b3sum --no-names '" + path.string() + "'");
  ASSERT_EQ(b3sum.status, 0);
  EXPECT_EQ(b3sum.out.substr(0, 64), to_hex(blake3(data)));
#endif
}

}  // namespace
}  // namespace cv
