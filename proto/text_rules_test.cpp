#include <gtest/gtest.h>

#include "proto/files.hpp"
#include "proto/streams.hpp"

namespace cv::proto {
namespace {

TEST(RelPath, SafeAndUnsafePaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/b.txt", true},
      {"Fotos", true},
      {"Fotos/Urlaub 2026/IMG_0001.jpg", true},
      {".bashrc", true},
      {"a..b/c", true},
      {"\xC3\xA4rger.txt", true},
      {"", false},
      {"/etc/passwd", false},
      {"\\x", false},
      {"C:x", false},
      {"c:/x", false},
      {"../x", false},
      {"a/../b", false},
      {"a/./b", false},
      {"a//b", false},
      {"a/", false},
      {std::string("a\0b", 3), false},
      {"a\\b", false},
      {"a/b:stream", false},
      {"a/b\x01", false},
      {"a\tb", false},
      {"a/\x7F", false},
      {"name.", false},
      {"folder /x", false},
      {"a/b ", false},
  };
  for (const auto& [path, ok] : cases) {
    EXPECT_EQ(check_rel_path(path).has_value(), ok) << path;
  }
  EXPECT_EQ(check_rel_path("a//b").error(), "empty component: \"a//b\"");
}

TEST(Streams, PrefaceAndKindBytes) {
  EXPECT_TRUE(is_input_stream_preface(std::byte{0x49}));
  EXPECT_FALSE(is_input_stream_preface(std::byte{0x48}));
  EXPECT_EQ(stream_kind_from_byte(std::byte{1}), StreamKind::ClipboardData);
  EXPECT_EQ(stream_kind_from_byte(std::byte{2}), StreamKind::FileData);
  EXPECT_EQ(stream_kind_from_byte(std::byte{3}), StreamKind::FocusVideo);
  EXPECT_EQ(stream_kind_from_byte(std::byte{4}), StreamKind::CameraVideo);
  EXPECT_EQ(stream_kind_from_byte(std::byte{0}), std::nullopt);
  EXPECT_EQ(stream_kind_from_byte(std::byte{5}), std::nullopt);
  EXPECT_EQ(stream_kind_byte(StreamKind::CameraVideo), std::byte{4});
}

}  // namespace
}  // namespace cv::proto
