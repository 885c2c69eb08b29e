// The packed files and the policy they are served under.
#include "app/shell/assets.hpp"

#include <gtest/gtest.h>

namespace cv::app {
namespace {

TEST(Assets, IndexIsPackedAndItsInlineScriptIsHashed) {
  auto index = find_asset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<div id=\"root\">"), std::string::npos);
  EXPECT_EQ(find_asset("/index.html?x=1#/osd")->body, index->body);
  EXPECT_FALSE(find_asset("/../CMakeLists.txt"));
  EXPECT_FALSE(find_asset("/nothing.js"));
  ASSERT_TRUE(pre_paint_hash().starts_with("sha256-"));
  EXPECT_EQ(pre_paint_hash().size(), 7u + 44u);
}

TEST(Assets, PolicyNamesThePrePaintHashAndTheExtraOrigin) {
  const auto csp = content_security_policy("ws://127.0.0.1:4000");
  EXPECT_EQ(csp, "default-src 'self'; script-src 'self' '" + std::string(pre_paint_hash()) +
                     "'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
                     "connect-src 'self' ws://127.0.0.1:4000");
}

}  // namespace
}  // namespace cv::app
