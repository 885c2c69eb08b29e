#include "service/server/svc_cable_mic.hpp"

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/temp_dir_for_test.hpp"

namespace cv::service {
namespace {

TEST(CableMicFile, OnlyABooleanTrueInAnObjectCountsAsManaged) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"managed":true})", true},
      {"{\"managed\": true, \"other\": [1]}\r\n\t ", true},
      {R"({"managed":false})", false},
      {R"({"managed":"true"})", false},
      {R"([{"managed":true}])", false},
      {R"({"managed":true} x)", false},
      {R"({"managed":true}{})", false},
      {std::string("{\"managed\":true}\0x", 18), false},  // the parser would stop at the NUL
      {R"({"managed":1})", false},
      {"", false},
      {"{", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_cable_mic_managed(text), want) << text;
  EXPECT_TRUE(parse_cable_mic_managed(cable_mic_file_text(true)));
  EXPECT_EQ(cable_mic_file_text(false), R"({"managed":false})");
}

class CableMicTest : public ::testing::Test {
protected:
  std::shared_ptr<CableMicState> make() {
    return std::make_shared<CableMicState>(
        path,
        [this](bool v) -> std::expected<void, platform::PlatformError> {
          switches.push_back(v);
          if (fail) return std::unexpected(platform::PlatformError::device_not_found("CABLE Output"));
          return {};
        },
        [this](const std::filesystem::path& p, std::string_view text) -> std::expected<void, std::string> {
          ++writes;
          if (auto r = write_file_atomic(p, text); !r) return std::unexpected(r.error().message());
          return {};
        });
  }
  cv::test::TempDir dir;
  std::filesystem::path path = dir.path() / "sub" / "cable-mic.json";
  std::vector<bool> switches;
  int writes = 0;
  bool fail = false;
};

TEST_F(CableMicTest, RequestsPersistManagedOnlyWhenItChanges) {
  auto s = make();
  EXPECT_FALSE(s->managed());
  ASSERT_TRUE(s->set_cable_mic(false, true));
  EXPECT_EQ(read_file(path).value_or(""), R"({"managed":true})");
  ASSERT_TRUE(s->set_cable_mic(false, true));
  EXPECT_EQ(writes, 1);
  ASSERT_TRUE(s->set_cable_mic(false, false));  // giving up management shows the endpoint
  EXPECT_EQ(switches, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(read_file(path).value_or(""), R"({"managed":false})");
  // A new start reads what was stored.
  ASSERT_TRUE(s->set_cable_mic(true, true));
  EXPECT_TRUE(make()->managed());
}

TEST_F(CableMicTest, ASwitchFailureIsTheRequestsErrorAndKeepsTheNewFlag) {
  fail = true;
  auto s = make();
  auto r = s->set_cable_mic(false, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("CABLE Output"), std::string::npos);
  EXPECT_TRUE(s->managed());
  s->disable_without_agent();  // logged only
  EXPECT_EQ(switches.size(), 2u);
}

TEST_F(CableMicTest, SupervisorCallsActOnlyWhenManaged) {
  auto s = make();
  s->disable_without_agent();
  s->reenable();
  EXPECT_TRUE(switches.empty());
  ASSERT_TRUE(s->set_cable_mic(true, true));
  switches.clear();
  s->disable_without_agent();
  s->reenable();
  EXPECT_EQ(switches, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace cv::service
