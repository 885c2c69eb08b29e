#include "updates/release_check.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace cv::updates {
namespace {

constexpr std::string_view kOwn = "0.9.9-a1b2c3d";
constexpr std::string_view kPage = "https://www.example.test/apps/corvane.php#download";

CheckResult answer(std::uint16_t status, std::string_view body) { return read_release_answer(status, body, kOwn, kPage); }

struct StatusCase {
  std::uint16_t status;
  CheckResult want;
};

TEST(ReleaseAnswer, StatusCodes) {
  const std::string newer = R"({"tag_name":"v1.0.0"})";
  const StatusCase cases[] = {
      {200, CheckResult::found({"1.0.0", std::string(kPage), ""})},
      {403, CheckResult::failed("Update-Server lehnt die Abfrage ab, später erneut")},
      {429, CheckResult::failed("Update-Server lehnt die Abfrage ab, später erneut")},
      {404, CheckResult::nothing_newer()},
      {500, CheckResult::failed("Update-Server antwortet mit HTTP 500")},
      {301, CheckResult::failed("Update-Server antwortet mit HTTP 301")},
      {0, CheckResult::failed("Update-Server antwortet mit HTTP 0")},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.status, newer), c.want) << c.status;
  // The body of an answer other than 200 is not read.
  EXPECT_EQ(answer(404, "not json"), CheckResult::nothing_newer());
}

struct BodyCase {
  const char* body;
  CheckResult want;
};

TEST(ReleaseAnswer, Bodies) {
  const std::string page(kPage);
  const BodyCase cases[] = {
      {R"({"tag_name":"V1.0.0","html_url":"https://h/r/1","body":"fixes"})", CheckResult::found({"1.0.0", "https://h/r/1", "fixes"})},
      {R"({"tag_name":"vv1.0.0-rc1"})", CheckResult::found({"1.0.0-rc1", page, ""})},
      {R"({"tag_name":"0.10.0"})", CheckResult::found({"0.10.0", page, ""})},
      {R"({"tag_name":"1.2"})", CheckResult::found({"1.2", page, ""})},
      {R"({"tag_name":"0.9.9"})", CheckResult::nothing_newer()},
      {R"({"tag_name":"V0.9.9-hotfix"})", CheckResult::nothing_newer()},
      {R"({"tag_name":"0.1.0"})", CheckResult::nothing_newer()},
      {R"({"tag_name":"release-5"})", CheckResult::failed("unbekanntes Versionsformat: release-5")},
      {R"({"tag_name":5})", CheckResult::failed("unbekanntes Versionsformat: ")},
      {R"({})", CheckResult::failed("unbekanntes Versionsformat: ")},
      {R"(["tag_name","1.0.0"])", CheckResult::failed("unbekanntes Versionsformat: ")},
      // Trailing JSON white space is fine.
      {"{\"tag_name\":\"1.0.0\"} \t\r\n", CheckResult::found({"1.0.0", page, ""})},
      // Only a secure page may come from the document: the UI opens it.
      {R"({"tag_name":"1.0.0","html_url":"http://h/r/1"})", CheckResult::found({"1.0.0", page, ""})},
      {R"j({"tag_name":"1.0.0","html_url":"javascript:alert(1)"})j", CheckResult::found({"1.0.0", page, ""})},
      {R"({"tag_name":"1.0.0","html_url":"HTTPS://h/"})", CheckResult::found({"1.0.0", page, ""})},
      {R"({"tag_name":"1.0.0","html_url":7,"body":["x"]})", CheckResult::found({"1.0.0", page, ""})},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(200, c.body), c.want) << c.body;
}

TEST(ReleaseAnswer, UnreadableBodies) {
  for (const char* body : {"", "not json", R"({"tag_name":"1.0.0"} x)", R"({"tag_name":"1.0.0"}{})", "{\"tag_name\":\"\xff\"}",
                           R"({"tag_name":"1.0.0")"}) {
    const auto r = answer(200, body);
    ASSERT_TRUE(r.error) << body;
    EXPECT_TRUE(r.error->starts_with("Antwort unlesbar: ")) << *r.error;
    EXPECT_GT(r.error->size(), std::string_view("Antwort unlesbar: ").size());
  }
  // The library would stop reading at the NUL and find a newer release in what came before it.
  const std::string nul_then_text("{\"tag_name\":\"9.0.0\"}\0 anything", 30);
  EXPECT_EQ(answer(200, nul_then_text).error, "Antwort unlesbar: a NUL byte at line 1 column 21");
}

TEST(ReleaseAnswer, OwnVersionThatIsNoVersion) {
  EXPECT_EQ(read_release_answer(200, R"({"tag_name":"1.0.0"})", "dev", kPage),
            CheckResult::failed("unbekanntes Versionsformat: 1.0.0"));
}

TEST(ReleaseAnswer, BuiltInEndpointsAreSecure) {
  const auto e = ReleaseEndpoints::built_in();
  EXPECT_TRUE(e.latest_url.starts_with("https://"));
  EXPECT_TRUE(e.latest_url.ends_with("/downloads/corvane/latest.json"));
  EXPECT_TRUE(e.download_page.starts_with("https://"));
  EXPECT_TRUE(e.download_page.ends_with("/apps/corvane.php#download"));
}

class ScriptedWeb final : public platform::WebClient {
public:
  std::deque<std::expected<platform::HttpResponse, platform::PlatformError>> answers;
  std::vector<std::string> asked;
  std::expected<platform::HttpResponse, platform::PlatformError> http_get(const std::string& url) override {
    asked.push_back(url);
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

TEST(FetchLatestRelease, TransportErrorIsItsDisplayText) {
  ScriptedWeb web;
  web.answers.push_back(std::unexpected(platform::PlatformError::other("response too large")));
  web.answers.push_back(platform::HttpResponse{200, R"({"tag_name":"2.0.0"})"});
  const ReleaseEndpoints ep{"https://u.test/downloads/corvane/latest.json", std::string(kPage)};
  EXPECT_EQ(fetch_latest_release(web, ep, kOwn), CheckResult::failed("response too large"));
  EXPECT_EQ(fetch_latest_release(web, ep, kOwn), CheckResult::found({"2.0.0", std::string(kPage), ""}));
  EXPECT_EQ(web.asked, (std::vector<std::string>{ep.latest_url, ep.latest_url}));
}

using namespace std::chrono_literals;
using Instant = ReleaseCheckState::Instant;

TEST(CheckSchedule, FirstAfter30sThenDaily) {
  const Instant start{1h};
  ReleaseCheckState s;
  struct Step {
    std::chrono::seconds at;
    bool want_due;
  } const steps[] = {{0s, false}, {29s, false}, {30s, true}};
  for (const auto& st : steps) EXPECT_EQ(s.auto_check_due(true, start, start + st.at), st.want_due) << st.at.count();
  ASSERT_TRUE(s.begin(start + 30s));
  EXPECT_FALSE(s.auto_check_due(true, start, start + 100000s)) << "a check is running";
  EXPECT_FALSE(s.begin(start + 31s));
  EXPECT_EQ(s.last_check_started, start + 30s);
  s.finish(CheckResult::failed("x"), 1);
  // A failed check waits for the full period too.
  EXPECT_FALSE(s.auto_check_due(true, start, start + 30s + 86399s));
  EXPECT_TRUE(s.auto_check_due(true, start, start + 30s + 86400s));
  EXPECT_FALSE(s.auto_check_due(false, start, start + 30s + 86400s));
}

TEST(CheckSchedule, NeverByItselfWhenSwitchedOff) {
  const Instant start{1h};
  ReleaseCheckState s;
  for (auto t : {30s, 3600s, 200000s}) EXPECT_FALSE(s.auto_check_due(false, start, start + t));
  EXPECT_TRUE(s.begin(start + 1s));  // a requested check still runs
}

TEST(CheckState, OneAnnouncementPerRelease) {
  ReleaseCheckState s;
  const ReleaseInfo r{"1.0.0", "https://h/1", "n"};
  s.begin(Instant{1h});
  EXPECT_EQ(s.finish(CheckResult::found(r), 1000), r);
  EXPECT_FALSE(s.check_running);
  s.begin(Instant{2h});
  EXPECT_EQ(s.finish(CheckResult::found(r), 2000), std::nullopt);
  EXPECT_EQ(s.available_release, r);
  // Changed notes count as a new announcement.
  const ReleaseInfo r2{"1.0.0", "https://h/1", "n2"};
  EXPECT_EQ(s.finish(CheckResult::found(r2), 2500), r2);
  // An error keeps what was found and the time of the last success.
  EXPECT_EQ(s.finish(CheckResult::failed("boom"), 3000), std::nullopt);
  EXPECT_EQ(s.check_error, "boom");
  EXPECT_EQ(s.available_release, r2);
  EXPECT_EQ(s.last_checked_unix_ms, 2500u);
  // Nothing newer (a 404 too) clears the release and the error and stamps the time.
  EXPECT_EQ(s.finish(CheckResult::nothing_newer(), 4000), std::nullopt);
  EXPECT_EQ(s.available_release, std::nullopt);
  EXPECT_EQ(s.check_error, std::nullopt);
  EXPECT_EQ(s.last_checked_unix_ms, 4000u);
}

}  // namespace
}  // namespace cv::updates
