#include <gtest/gtest.h>

#include "proto/files.hpp"
#include "proto/streams.hpp"

namespace cv::proto {
namespace {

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
