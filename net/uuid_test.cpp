#include "net/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace cv::net;

TEST(Uuid, AcceptedTextForms) {
  const std::string canonical = "0190a6e2-7b3c-7def-8123-456789abcdef";
  for (std::string text : {canonical, std::string("0190A6E27B3C7DEF8123456789ABCDEF"), "{" + canonical + "}",
                           "urn:uuid:" + canonical, std::string("0190A6E2-7B3C-7DEF-8123-456789ABCDEF")}) {
    auto id = parse_uuid(text);
    ASSERT_TRUE(id) << text << ": " << id.error();
    EXPECT_EQ(to_string(*id), canonical) << text;
  }
  for (std::string text : {"", "0190a6e2-7b3c-7def-8123-456789abcde", "0190a6e2_7b3c-7def-8123-456789abcdef",
                           "URN:UUID:0190a6e2-7b3c-7def-8123-456789abcdef", "{0190a6e2-7b3c-7def-8123-456789abcdef",
                           "0190a6e27b3c7def8123456789abcdeg", "+190a6e27b3c7def8123456789abcdef"}) {
    EXPECT_FALSE(parse_uuid(text)) << text;
  }
}

TEST(Uuid, Version7IdsSortByCreation) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Uuid prev = new_uuid_v7();
  for (int i = 0; i < 10000; ++i) {
    Uuid next = new_uuid_v7();
    ASSERT_LT(prev, next);
    EXPECT_EQ(next.bytes[6] >> 4, 7);
    EXPECT_EQ(next.bytes[8] >> 6, 2);
    prev = next;
  }
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | prev.bytes[i];
  EXPECT_GE(static_cast<long long>(ms), before);
}
