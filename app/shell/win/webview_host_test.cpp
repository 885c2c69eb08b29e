#include "app/shell/win/webview_host.hpp"

#include <gtest/gtest.h>

#include "app/shell/assets.hpp"

namespace cv::app::win {
namespace {

TEST(WinWebView, RequestsOfOurOriginMapToAssetPaths) {
  const struct {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"https://corvane.localhost/index.html", "/index.html"},
      {"https://corvane.localhost/", "/"},
      {"https://corvane.localhost", "/"},
      {"https://corvane.localhost/assets/index-1.js?v=2", "/assets/index-1.js?v=2"},
      {"https://corvane.localhost/index.html#/osd", "/index.html#/osd"},
      {"https://corvane.localhost?x", "/?x"},
      {"https://corvane.localhost.example.com/index.html", std::nullopt},
      {"https://corvane.localhost:8443/index.html", std::nullopt},
      {"https://corvane.localhostx/", std::nullopt},
      {"http://corvane.localhost/index.html", std::nullopt},
      {"https://example.com/https://corvane.localhost/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path_of(c.uri), c.path) << c.uri;
}

TEST(WinWebView, TheMappedPathFindsThePackedPage) {
  auto path = asset_path_of("https://corvane.localhost/index.html#/flyout");
  ASSERT_TRUE(path);
  auto asset = find_asset(*path);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->mime, "text/html; charset=utf-8");
  EXPECT_EQ(asset->body, find_asset("/index.html")->body);
}

TEST(WinWebView, OnlyOurPagesAreOwn) {
  EXPECT_TRUE(from_own_page("https://corvane.localhost/index.html#/osd"));
  EXPECT_FALSE(from_own_page("https://corvane.localhost.evil.example/index.html"));
  EXPECT_FALSE(from_own_page("about:blank"));
  EXPECT_FALSE(from_own_page(""));
}

TEST(WinWebView, EachWindowOpensItsFragment) {
  EXPECT_EQ(page_address("main"), "https://corvane.localhost/index.html");
  EXPECT_EQ(page_address("flyout"), "https://corvane.localhost/index.html#/flyout");
  EXPECT_EQ(page_address("osd"), "https://corvane.localhost/index.html#/osd");
}

}  // namespace
}  // namespace cv::app::win
