#include "platform-windows/updates/web_client.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>

namespace cv::platform::win {
namespace {

TEST(WinWebClient, OnlyHttpsAddressesAreAsked) {
  auto client = make_win_web_client("Corvane/0.0.0-test");
  for (const std::string url : {"http://api.github.com/repos/x/releases/latest", "https:///latest.json", "https://",
                                "HTTPS://api.github.com/", "ftp://example.org/"}) {
    const auto r = client->http_get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), PlatformError::other("only https URLs: " + url)) << url;
  }
}

// Whether something accepts TCP connections on 127.0.0.2:443 (then the closed-port case cannot
// be shown here). Not 127.0.0.1: the HTTPS case of the wine installer test serves there.
bool loopback_https_port_open() {
  WSADATA wsa{};
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(443);
  a.sin_addr.s_addr = htonl(0x7F000002);
  const bool open = s != INVALID_SOCKET && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s != INVALID_SOCKET) ::closesocket(s);
  ::WSACleanup();
  return open;
}

TEST(WinWebClient, AnUnreachableHostFailsInTheSendStep) {
  if (loopback_https_port_open()) GTEST_SKIP() << "something listens on 127.0.0.2:443 on this machine";
  auto client = make_win_web_client("Corvane/0.0.0-test");
  const auto begun = std::chrono::steady_clock::now();
  const auto r = client->http_get("https://127.0.0.2/repos/x/releases/latest");
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PlatformError::Kind::Other);
  EXPECT_TRUE(r.error().text.starts_with("WinHttpSendRequest: ")) << r.error().text;
  // A closed port is WinHTTP's "cannot connect" (12029), shown as its HRESULT.
  EXPECT_NE(r.error().text.find("0x80072EFD"), std::string::npos) << r.error().text;
  EXPECT_EQ(r.error().display(), r.error().text);
  EXPECT_LT(took, std::chrono::seconds(16)) << "bounded by the connect time-out";
}

}  // namespace
}  // namespace cv::platform::win
