// The HTTPS client's stand-in against a local python HTTPS server whose certificate comes from
// a test CA that certtool makes; the host names reach 127.0.0.1 through the client's host map.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/temp_dir_for_test.hpp"
#include "platform-sim/web_client_curl.hpp"
#include "cv_platform_sim_test_paths.hpp"

extern char** environ;

namespace cv::platform::sim {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalHttps : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::system("command -v certtool >/dev/null && command -v python3 >/dev/null") != 0)
      GTEST_SKIP() << "certtool or python3 missing";
    const std::string script = CV_HTTPS_SERVER_SCRIPT;
    const std::string folder = dir_.path().string();
    const std::string py = "python3";
    std::vector<char*> argv{const_cast<char*>(py.c_str()), const_cast<char*>(script.c_str()),
                            const_cast<char*>(folder.c_str()), nullptr};
    ASSERT_EQ(posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 600 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(dir_ / "port")) << "server did not start";
    std::ifstream(dir_ / "port") >> port_;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::unique_ptr<WebClient> client(bool with_ca = true) {
    CurlWebClientOptions o;
    o.user_agent = "Corvane/1.4.2-test";
    if (with_ca) o.ca_file = (dir_ / "ca.pem").string();
    const std::string to = "127.0.0.1:" + std::to_string(port_);
    o.connect_to = {{"updates.test", to}, {"other.test", to}, {"closed.test", "127.0.0.1:1"}};
    return make_curl_web_client(std::move(o));
  }

  test::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(LocalHttps, StatusAndBodyOfEachAnswer) {
  auto web = client();
  struct Case {
    const char* url;
    std::uint16_t status;
    std::size_t size;
  } const cases[] = {
      {"https://updates.test", 200, 4},
      {"https://updates.test/empty", 200, 0},
      {"https://updates.test/exact", 200, WebClient::kMaxBody},
      {"https://updates.test/status/404", 404, 11},
      {"https://updates.test/status/500", 500, 11},
      {"https://updates.test/status/429", 429, 11},
  };
  for (const auto& c : cases) {
    auto r = web->http_get(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error().display();
    EXPECT_EQ(r->status, c.status) << c.url;
    EXPECT_EQ(r->body.size(), c.size) << c.url;
  }
}

TEST_F(LocalHttps, SendsTheAcceptHeaderAndUserAgent) {
  auto r = client()->http_get("https://updates.test/headers");
  ASSERT_TRUE(r) << r.error().display();
  const auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["accept"], nlohmann::json::array({"application/vnd.github+json"}));
  EXPECT_EQ(j["user_agent"], "Corvane/1.4.2-test");
  EXPECT_EQ(j["host"], "updates.test");
}

TEST_F(LocalHttps, FailuresAndTheirTexts) {
  auto web = client();
  struct Case {
    const char* url;
    const char* text_begins;
  } const cases[] = {
      {"https://updates.test/over", "response too large"},
      {"https://updates.test/over-chunked", "response too large"},
      {"http://updates.test/", "only https URLs: http://updates.test/"},
      {"https:///x", "only https URLs: https:///x"},
      {"HTTPS://updates.test/", "only https URLs: HTTPS://updates.test/"},
      {"https://updates.test/to-http", "only https URLs: http://other.test/headers"},
      {"https://updates.test/loop", "too many redirects: "},
      {"https://closed.test/", "curl_easy_perform: "},
  };
  for (const auto& c : cases) {
    auto r = web->http_get(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().display().starts_with(c.text_begins)) << c.url << ": " << r.error().display();
  }
}

TEST_F(LocalHttps, FollowsHttpsRedirects) {
  auto r = client()->http_get("https://updates.test/to-https");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body)["host"], "other.test");
}

TEST_F(LocalHttps, UntrustedCertificateIsRefused) {
  auto r = client(false)->http_get("https://updates.test/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("curl_easy_perform: ")) << r.error().display();
}

}  // namespace
}  // namespace cv::platform::sim
